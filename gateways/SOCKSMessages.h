#pragma once
// The SOCKS messages as they travel on the wire, versions 4 (with the
// host-name form 4a) and 5, with the username/password sub-negotiation and
// the header of relayed datagrams.
//
// Each parse function looks at the bytes received so far and says whether
// they hold one whole message and how long it is; it keeps no state, reads
// nothing at or past `size`, and so can be called again as a message that
// arrives in pieces grows. Bytes after the message are left to the caller.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace socks {

constexpr uint8_t kVersion4 = 4;
constexpr uint8_t kVersion5 = 5;

enum : uint8_t { kCommandConnect = 1, kCommandBind = 2, kCommandUdpAssociate = 3 };
enum : uint8_t { kAddressIPv4 = 1, kAddressDomain = 3, kAddressIPv6 = 4 };
enum : uint8_t { kMethodNone = 0, kMethodLogin = 2, kMethodRefused = 0xFF };

// Version 4 reply codes.
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 91;
// Version 5 reply codes.
enum : uint8_t {
  kReplySucceeded = 0,
  kReplyFailure = 1,
  kReplyNotAllowed = 2,
  kReplyCommandNotSupported = 7,
  kReplyAddressType = 8,
};

// A version 4 user id and a version 4a host name are taken up to this many
// bytes before their NUL; a longer one is refused.
constexpr size_t kMaxUserId = 255;
constexpr size_t kMaxHostName = 255;
// No message is longer than this: a version 4a request with the longest user
// id and host name.
constexpr size_t kMaxMessage = 8 + kMaxUserId + 1 + kMaxHostName + 1;
// The header of a relayed datagram with an IPv4 address.
constexpr size_t kDatagramHeaderIPv4 = 10;

enum class Parse {
  kIncomplete,      // a prefix of a message: wait for more
  kComplete,        // one whole message of `length` bytes
  kTooLong,         // a name or user id past its bound
  kBadAddressType,  // version 5: an address type other than IPv4 or a domain
};

// A version 4 or 5 request. For an IPv4 destination `host` is the dotted
// address; for a domain (version 5) or a version 4a request it is the name
// exactly as sent (it may be empty or hold any byte).
struct Request {
  uint8_t version = 0;
  uint8_t command = 0;
  uint8_t addressType = 0;  // version 4: kAddressIPv4, or kAddressDomain for 4a
  uint16_t port = 0;
  std::string host;
  std::string userId;  // version 4 only
  size_t length = 0;
};

// Version 4: VN, CD, DSTPORT, DSTIP, USERID, NUL and, when DSTIP is
// 0.0.0.x with x not 0, the host name and a NUL.
Parse ParseSOCKS4Request(const uint8_t* data, size_t size, Request& out);
// Version 5: VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT. An unsupported address
// type is reported as soon as its byte is there.
Parse ParseSOCKS5Request(const uint8_t* data, size_t size, Request& out);

// Version 5 method request: VER, NMETHODS, METHODS.
struct MethodRequest {
  std::array<bool, 256> offered{};
  size_t length = 0;
};
Parse ParseMethodRequest(const uint8_t* data, size_t size, MethodRequest& out);

// Username/password sub-negotiation: VER, ULEN, UNAME, PLEN, PASSWD.
struct Login {
  std::string user;
  std::string password;
  size_t length = 0;
};
Parse ParseLogin(const uint8_t* data, size_t size, Login& out);

// The header of a datagram from the client: RSV (2), FRAG, ATYP, DST.ADDR,
// DST.PORT; the data follows `headerLength` bytes in.
struct DatagramHeader {
  uint8_t fragment = 0;
  uint8_t addressType = 0;
  std::string host;
  uint16_t port = 0;
  size_t headerLength = 0;
};
enum class DatagramParse { kValid, kShort, kBadAddressType };
// kShort: the datagram ends inside its own header. The fragment number is
// left for the caller to judge.
DatagramParse ParseDatagramHeader(const uint8_t* data, size_t size, DatagramHeader& out);

// The 10-byte header 0, 0, 0, 1, address, port put before a datagram for
// the client. `address` in network order, `port` in host order.
void WriteDatagramHeader(uint8_t* out, uint32_t address, uint16_t port);

// Replies. Addresses in network order, ports in host order.
std::string Reply4(uint8_t code, uint16_t port, uint32_t address);
std::string Reply5(uint8_t code, uint32_t address, uint16_t port);

}  // namespace socks
