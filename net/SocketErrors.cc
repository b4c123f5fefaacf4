/*
 * Turns errno values and getaddrinfo results into the platform socket error numbers and gives each
 * number its display text. Both directions are linear scans of constant tables, so the first
 * matching entry wins, and an unmatched value falls back to a computed code or a formatted text
 * rather than failing.
 */
#include "net/SocketErrors.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>

namespace net {
namespace {

// One errno value and the platform number it becomes; several errno values may share a number, as
// EMFILE and ENFILE both give 10024.
struct ErrnoCode {
  int error;
  int code;
};

// The numbers follow the platform's socket error list so that logs read the
// same as they always have.
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},         {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},          {ENFILE, 10024},         {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},       {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},   {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},       {ENETUNREACH, 10051},
    {ENETRESET, 10052},    {ECONNABORTED, 10053},    {ECONNRESET, 10054},     {EPIPE, 10054},
    {ENOBUFS, 10055},      {ENOMEM, 10055},          {EISCONN, 10056},        {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},      {ECONNREFUSED, 10061},
    {ELOOP, 10062},        {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},      {EHOSTUNREACH, 10065},
};

struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kTexts[] = {
    {0, "You should never get this error"},
    {10022, "Could not connect to remote host"},
    {10050, "Remote Network Down"},
    {10051, "Remote Network Unreachable"},
    {10053, "Timed Out"},
    {10054, "Connection Reset by Remote Host"},
    {10055, "Out of buffers"},
    {10060, "Connection to Remote Host timed out"},
    {10061, "Connection refused by Remote Host"},
    {10065, "Host unreachable"},
};

}  // namespace

int SocketErrorFromErrno(int error) {
  for (const auto& entry : kErrnoCodes) {
    if (entry.error == error) return entry.code;
  }
  // No table entry: the number is derived, so errno 5 becomes 10005, which BuiltInSocketErrorText
  // then shows as "Socket Error 10005".
  return 10000 + error;
}

int SocketErrorFromResolver(int eaiError, int systemError) {
  switch (eaiError) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return 11001;  // host not found
    case EAI_AGAIN:
      return 11002;  // try again
    case EAI_FAIL:
      return 11003;  // no recovery
    case EAI_MEMORY:
      return 10055;
    case EAI_FAMILY:
      return 10047;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_SERVICE:
      return 10109;  // type not found
    case EAI_SYSTEM:
      return SocketErrorFromErrno(systemError);
    // Any result not listed here is reported as 10022, the invalid-argument code.
    default:
      return 10022;
  }
}

std::string BuiltInSocketErrorText(int code) {
  for (const auto& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  // 40 bytes hold the 13-character prefix, any int in decimal and the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "Socket Error %i", code);
  return text;
}

}  // namespace net
