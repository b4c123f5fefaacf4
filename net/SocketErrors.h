#pragma once
// The one table of socket error codes: system errors (errno) and resolver
// failures become the platform socket error numbers that logs, error pages and
// the console show (10022, 10054, 10061, ...), each with its built-in text.
#include <string>

namespace net {

// Platform numbers of the codes the socket layer itself raises.
constexpr int kErrorNone = 0;             // program's own failure without a number
constexpr int kErrorInvalidArgument = 10022;
constexpr int kErrorMessageTooLong = 10040;
constexpr int kErrorWouldBlock = 10035;
constexpr int kErrorConnectionReset = 10054;
constexpr int kErrorTimedOut = 10060;
constexpr int kErrorConnectionRefused = 10061;

// The code for an errno value; errors without a counterpart become
// 10000 + errno, shown as "Socket Error %i".
int SocketErrorFromErrno(int error);
// The code for a getaddrinfo result (EAI_*); `systemError` is errno, used for
// EAI_SYSTEM.
int SocketErrorFromResolver(int eaiError, int systemError);

// The built-in text for a code ("Connection refused by Remote Host"), or
// "Socket Error %i" with the code for one not in the table.
std::string BuiltInSocketErrorText(int code);

}  // namespace net
