// The SOCKS wire messages: golden byte vectors of every message kind, every
// length field at its ends, truncation at every byte and the replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gateways/SOCKSMessages.h"

namespace {

using socks::Parse;
using Bytes = std::vector<uint8_t>;

// Joins byte vectors so that each message can be written as header bytes plus text plus
// terminators.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// Every parse gets a buffer of exactly the bytes given, so that a read past
// them shows under the address sanitizer.
Parse Request4(const Bytes& in, socks::Request& out) {
  const Bytes exact(in);
  return socks::ParseSOCKS4Request(exact.data(), exact.size(), out);
}
Parse Request5(const Bytes& in, socks::Request& out) {
  const Bytes exact(in);
  return socks::ParseSOCKS5Request(exact.data(), exact.size(), out);
}

// Only the address type is checked for kBadAddressType cases. The remaining fields are checked
// only for kComplete, so values listed for other outcomes are never compared.
struct RequestCase {
  const char* name;
  bool version5;
  Bytes bytes;
  Parse parse;
  size_t length;  // of the message, when complete
  uint8_t command;
  uint8_t addressType;
  std::string host;
  uint16_t port;
  std::string userId;
};

std::vector<RequestCase> RequestCases() {
  const std::string name255(255, 'n');
  const std::string user255(255, 'u');
  // A 255-byte user id gives 8+255+1 = 264 bytes, and the longest 4a message, 8+256+256, equals
  // kMaxMessage. A 256th byte with no NUL yet is already kTooLong.
  return {
      {"v4 connect, empty user id", false, {4, 1, 0, 23, 10, 0, 0, 5, 0}, Parse::kComplete, 9, 1, 1, "10.0.0.5", 23, ""},
      {"v4 bind with user id, later bytes left", false, Bytes{4, 2, 0x1F, 0x90, 192, 168, 1, 2} + Text("fred") + Bytes{0} + Text("GET "),
       Parse::kComplete, 13, 2, 1, "192.168.1.2", 8080, "fred"},
      {"v4 address 0.0.0.0 is not 4a", false, {4, 1, 0, 80, 0, 0, 0, 0, 0}, Parse::kComplete, 9, 1, 1, "0.0.0.0", 80, ""},
      {"v4a host name", false, Bytes{4, 1, 0, 80, 0, 0, 0, 1, 0} + Text("example.org") + Bytes{0}, Parse::kComplete, 21, 1, 3,
       "example.org", 80, ""},
      {"v4a empty host name", false, {4, 1, 0, 80, 0, 0, 0, 9, 0, 0}, Parse::kComplete, 10, 1, 3, "", 80, ""},
      {"v4 user id of 255", false, Bytes{4, 1, 0, 80, 1, 2, 3, 4} + Text(user255) + Bytes{0}, Parse::kComplete, 264, 1, 1,
       "1.2.3.4", 80, user255},
      {"v4 user id of 256", false, Bytes{4, 1, 0, 80, 1, 2, 3, 4} + Text(user255 + "u"), Parse::kTooLong, 0, 1, 1, "1.2.3.4", 80,
       ""},
      {"v4a longest message", false, Bytes{4, 1, 0, 80, 0, 0, 0, 1} + Text(user255) + Bytes{0} + Text(name255) + Bytes{0},
       Parse::kComplete, socks::kMaxMessage, 1, 3, name255, 80, user255},
      {"v4a host name of 256", false, Bytes{4, 1, 0, 80, 0, 0, 0, 1, 0} + Text(name255 + "n"), Parse::kTooLong, 0, 1, 1,
       "0.0.0.1", 80, ""},
      {"v5 connect IPv4", true, {5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xBB}, Parse::kComplete, 10, 1, 1, "127.0.0.1", 443, ""},
      {"v5 connect domain, later bytes left", true, Bytes{5, 1, 0, 3, 4} + Text("host") + Bytes{0, 80} + Text("GET"),
       Parse::kComplete, 11, 1, 3, "host", 80, ""},
      {"v5 domain of length 0", true, {5, 1, 0, 3, 0, 0, 21}, Parse::kComplete, 7, 1, 3, "", 21, ""},
      {"v5 domain of length 255", true, Bytes{5, 3, 0, 3, 255} + Text(name255) + Bytes{0xFF, 0xFF}, Parse::kComplete, 262, 3,
       3, name255, 65535, ""},
      {"v5 domain holding a NUL", true, Bytes{5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}, Parse::kComplete, 10, 1, 3,
       std::string("a\0b", 3), 80, ""},
      {"v5 IPv6 refused at its type byte", true, {5, 1, 0, 4}, Parse::kBadAddressType, 0, 1, 4, "", 0, ""},
      {"v5 address type 0", true, {5, 1, 0, 0, 1, 2}, Parse::kBadAddressType, 0, 1, 0, "", 0, ""},
      {"v5 address type 255", true, {5, 1, 0, 255}, Parse::kBadAddressType, 0, 1, 255, "", 0, ""},
  };
}

// SOCKS5 layout: version 5, command, reserved byte, address type, address and big-endian port. A
// domain is a length byte plus that many bytes, so "host" gives 4+1+4+2 = 11. A NUL inside a
// domain is kept. Types 0, 4 and 255 fail as soon as the type byte is seen.
TEST(SOCKSMessages, RequestsOfBothVersions) {
  for (const RequestCase& c : RequestCases()) {
    socks::Request request;
    const Parse parse = c.version5 ? Request5(c.bytes, request) : Request4(c.bytes, request);
    ASSERT_EQ(parse, c.parse) << c.name;
    if (parse == Parse::kBadAddressType) {
      EXPECT_EQ(request.addressType, c.addressType) << c.name;
      continue;
    }
    if (parse != Parse::kComplete) continue;
    EXPECT_EQ(request.length, c.length) << c.name;
    EXPECT_EQ(request.command, c.command) << c.name;
    EXPECT_EQ(request.addressType, c.addressType) << c.name;
    EXPECT_EQ(request.host, c.host) << c.name;
    EXPECT_EQ(request.port, c.port) << c.name;
    EXPECT_EQ(request.userId, c.userId) << c.name;
  }
}

// A message cut anywhere before its last byte is a prefix, never a message
// and never a failure (except where the failure is already decided).
TEST(SOCKSMessages, EveryTruncationWaitsForMore) {
  for (const RequestCase& c : RequestCases()) {
    if (c.parse != Parse::kComplete) continue;
    // Every prefix from empty up to one byte short must be kIncomplete. Cuts stop at the message
    // length, so trailing bytes never enter the check.
    for (size_t cut = 0; cut < c.length; ++cut) {
      // The cast gives the iterator arithmetic a signed offset.
      const Bytes prefix(c.bytes.begin(), c.bytes.begin() + static_cast<long>(cut));
      socks::Request request;
      EXPECT_EQ(c.version5 ? Request5(prefix, request) : Request4(prefix, request), Parse::kIncomplete)
          << c.name << " cut at " << cut;
    }
  }
}

// Method request: version 5, a count n, then n method bytes, for a length of 2+n. In "all 255" the
// 254 repeated sevens mark one entry, so only two distinct methods count, and the length is 2+255
// = 257.
TEST(SOCKSMessages, MethodRequestsAndLogins) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t length;
    std::vector<uint8_t> offered;
  } methods[] = {
      {"no methods", {5, 0}, 2, {}},
      {"none and login", {5, 2, 0, 2, 5, 1, 0}, 4, {0, 2}},
      {"all 255", Bytes{5, 255} + Repeat(7, 254) + Bytes{2}, 257, {2, 7}},
  };
  for (const Case& c : methods) {
    // The cut runs up to the full buffer inclusive, so a message followed by extra bytes must
    // still report its own length.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const Bytes exact(c.bytes.begin(), c.bytes.begin() + static_cast<long>(cut));
      socks::MethodRequest request;
      const Parse parse = socks::ParseMethodRequest(exact.data(), exact.size(), request);
      if (cut < c.length) {
        EXPECT_EQ(parse, Parse::kIncomplete) << c.name << " cut at " << cut;
        continue;
      }
      ASSERT_EQ(parse, Parse::kComplete) << c.name;
      EXPECT_EQ(request.length, c.length) << c.name;
      size_t count = 0;
      // offered is indexed by method number; counting every set entry proves no method was marked
      // beyond those expected.
      for (bool offered : request.offered) count += offered ? 1 : 0;
      EXPECT_EQ(count, c.offered.size()) << c.name;
      for (uint8_t m : c.offered) EXPECT_TRUE(request.offered[m]) << c.name << " method " << int(m);
    }
  }

  const std::string long255(255, 'x');
  // Login: version 1, user length, user, password length, password. "plain" gives 1+1+5+1+6 = 14
  // with "tail" left over, and two 255-byte fields give 513.
  struct Login {
    const char* name;
    Bytes bytes;
    size_t length;
    std::string user, password;
  } logins[] = {
      {"plain", Bytes{1, 5} + Text("alice") + Bytes{6} + Text("secret") + Text("tail"), 14, "alice", "secret"},
      {"empty both", {1, 0, 0}, 3, "", ""},
      {"both 255", Bytes{1, 255} + Text(long255) + Bytes{255} + Text(long255), 513, long255, long255},
  };
  for (const Login& c : logins) {
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const Bytes exact(c.bytes.begin(), c.bytes.begin() + static_cast<long>(cut));
      socks::Login login;
      const Parse parse = socks::ParseLogin(exact.data(), exact.size(), login);
      if (cut < c.length) {
        EXPECT_EQ(parse, Parse::kIncomplete) << c.name << " cut at " << cut;
        continue;
      }
      ASSERT_EQ(parse, Parse::kComplete) << c.name;
      EXPECT_EQ(login.length, c.length) << c.name;
      EXPECT_EQ(login.user, c.user) << c.name;
      EXPECT_EQ(login.password, c.password) << c.name;
    }
  }
}

// Datagram header: two reserved bytes, fragment, address type, address, port. IPv4 needs 10 bytes
// and a two-byte domain needs 9. A datagram arrives whole, so too few bytes is kShort rather than
// incomplete, and IPv6 is refused even at full size.
TEST(SOCKSMessages, DatagramHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    socks::DatagramParse parse;
    size_t headerLength;
    uint8_t fragment;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"IPv4 with data", Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39} + Text("ping"), socks::DatagramParse::kValid, 10, 0,
       "127.0.0.1", 12345},
      {"IPv4 without data", {0, 0, 0, 1, 10, 1, 2, 3, 0, 53}, socks::DatagramParse::kValid, 10, 0, "10.1.2.3", 53},
      {"domain", Bytes{0, 0, 0, 3, 2} + Text("h1") + Bytes{0, 7} + Text("x"), socks::DatagramParse::kValid, 9, 0, "h1", 7},
      {"fragment left to the caller", {0, 0, 3, 1, 1, 1, 1, 1, 0, 1}, socks::DatagramParse::kValid, 10, 3, "1.1.1.1", 1},
      {"shorter than its address", {0, 0, 0, 1, 127, 0, 0}, socks::DatagramParse::kShort, 0, 0, "", 0},
      {"domain longer than the datagram", Bytes{0, 0, 0, 3, 200} + Text("abc"), socks::DatagramParse::kShort, 0, 0, "", 0},
      {"three bytes", {0, 0, 0}, socks::DatagramParse::kShort, 0, 0, "", 0},
      {"IPv6", Bytes{0, 0, 0, 4} + Repeat(0, 18), socks::DatagramParse::kBadAddressType, 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    const Bytes exact(c.bytes);
    socks::DatagramHeader header;
    ASSERT_EQ(socks::ParseDatagramHeader(exact.data(), exact.size(), header), c.parse) << c.name;
    if (c.parse != socks::DatagramParse::kValid) continue;
    EXPECT_EQ(header.headerLength, c.headerLength) << c.name;
    EXPECT_EQ(header.fragment, c.fragment) << c.name;
    EXPECT_EQ(header.host, c.host) << c.name;
    EXPECT_EQ(header.port, c.port) << c.name;
  }
}

TEST(SOCKSMessages, Replies) {
  // htonl puts the address bytes in network order, and the replies copy them as given, giving 7f
  // 00 01 02. Reply4 takes the port before the address while Reply5 takes it after; both write the
  // port big-endian, so 1080 becomes 04 38. Reply4 leads with 0 and then 0x5a or 0x5b; Reply5
  // leads with 5, the code, 0, and type 1.
  const uint32_t address = htonl(0x7F000102);  // 127.0.1.2
  EXPECT_EQ(socks::Reply4(socks::kGranted, 0, 0), std::string("\0\x5a\0\0\0\0\0\0", 8));
  EXPECT_EQ(socks::Reply4(socks::kRejected, 0, 0), std::string("\0\x5b\0\0\0\0\0\0", 8));
  EXPECT_EQ(socks::Reply4(socks::kGranted, 0x1234, address), std::string("\0\x5a\x12\x34\x7f\0\x01\x02", 8));
  EXPECT_EQ(socks::Reply5(socks::kReplyNotAllowed, 0, 0), std::string("\5\2\0\1\0\0\0\0\0\0", 10));
  EXPECT_EQ(socks::Reply5(socks::kReplySucceeded, address, 1080), std::string("\5\0\0\1\x7f\0\x01\x02\x04\x38", 10));
  uint8_t header[10];
  // Writes exactly 10 bytes, so the buffer must hold at least that many.
  socks::WriteDatagramHeader(header, address, 53);
  EXPECT_EQ(Bytes(header, header + 10), (Bytes{0, 0, 0, 1, 127, 0, 1, 2, 0, 53}));
}

}  // namespace
