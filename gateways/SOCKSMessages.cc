/*
 * Parses and builds SOCKS 4, 4a and 5 messages in byte buffers. Each parser checks that the bytes
 * received so far reach a field before reading it, fills the caller's struct as it goes, and
 * answers kIncomplete until the whole message is there. Version 5 requests and datagram headers
 * share one address parser, and the 4a name and the user id share one NUL search. Replies and the
 * outgoing datagram header put ports big-endian and copy addresses byte for byte.
 */
#include "gateways/SOCKSMessages.h"

#include <cstdio>
#include <cstring>

namespace socks {
namespace {

// Big-endian: the bytes 0x1F and 0x90 give 8080.
uint16_t Port(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

std::string Dotted(const uint8_t* at) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", at[0], at[1], at[2], at[3]);
  return text;
}

// The length of a NUL-terminated field starting at `from`, or nothing yet.
// `bound` is the longest text allowed before the NUL.
Parse FindNul(const uint8_t* data, size_t size, size_t from, size_t bound, size_t* nulAt) {
  // Looks at no more than bound + 1 bytes. With bound 255, a NUL as the 256th byte is accepted,
  // while 256 bytes without a NUL give kTooLong rather than a wait for more.
  const size_t available = size > from ? size - from : 0;
  const size_t look = available < bound + 1 ? available : bound + 1;
  const void* found = look ? std::memchr(data + from, 0, look) : nullptr;
  if (found) {
    *nulAt = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
    return Parse::kComplete;
  }
  return available > bound ? Parse::kTooLong : Parse::kIncomplete;
}

// Address and port of a version 5 request or datagram header from `at`
// (the ATYP byte). Sets the end of the port field.
Parse ParseAddress(const uint8_t* data, size_t size, size_t at, uint8_t* type, std::string* host, uint16_t* port,
                   size_t* end) {
  if (size <= at) return Parse::kIncomplete;
  *type = data[at];
  size_t portAt = 0;
  switch (*type) {
    case kAddressIPv4:
      if (size < at + 1 + 4) return Parse::kIncomplete;
      *host = Dotted(data + at + 1);
      portAt = at + 1 + 4;
      break;
    case kAddressDomain: {
      if (size < at + 2) return Parse::kIncomplete;
      // The length byte caps a domain at 255 bytes; a zero length gives an empty host.
      const size_t length = data[at + 1];
      if (size < at + 2 + length) return Parse::kIncomplete;
      host->assign(reinterpret_cast<const char*>(data + at + 2), length);
      portAt = at + 2 + length;
      break;
    }
    default:
      return Parse::kBadAddressType;
  }
  if (size < portAt + 2) return Parse::kIncomplete;
  *port = Port(data + portAt);
  *end = portAt + 2;
  return Parse::kComplete;
}

}  // namespace

Parse ParseSOCKS4Request(const uint8_t* data, size_t size, Request& out) {
  // VN, CD, port and address fill the first eight bytes, and the user id starts at offset 8.
  if (size < 8) return Parse::kIncomplete;
  out.version = data[0];
  out.command = data[1];
  out.port = Port(data + 2);
  out.addressType = kAddressIPv4;
  out.host = Dotted(data + 4);
  size_t userEnd = 0;
  if (const Parse p = FindNul(data, size, 8, kMaxUserId, &userEnd); p != Parse::kComplete) return p;
  out.userId.assign(reinterpret_cast<const char*>(data + 8), userEnd - 8);
  out.length = userEnd + 1;
  // 0.0.0.x with x not 0 asks the server to resolve the name that follows.
  if (data[4] == 0 && data[5] == 0 && data[6] == 0 && data[7] != 0) {
    size_t nameEnd = 0;
    // The name is searched from just past the user id's NUL; out.length then moves past the name's
    // own NUL.
    if (const Parse p = FindNul(data, size, out.length, kMaxHostName, &nameEnd); p != Parse::kComplete) return p;
    out.addressType = kAddressDomain;
    out.host.assign(reinterpret_cast<const char*>(data + out.length), nameEnd - out.length);
    out.length = nameEnd + 1;
  }
  return Parse::kComplete;
}

Parse ParseSOCKS5Request(const uint8_t* data, size_t size, Request& out) {
  // VER, CMD, RSV and ATYP. The reserved byte at offset 2 is skipped, and version and command are
  // stored as sent.
  if (size < 4) return Parse::kIncomplete;
  out.version = data[0];
  out.command = data[1];
  size_t end = 0;
  const Parse p = ParseAddress(data, size, 3, &out.addressType, &out.host, &out.port, &end);
  if (p != Parse::kComplete) return p;
  out.length = end;
  return Parse::kComplete;
}

Parse ParseMethodRequest(const uint8_t* data, size_t size, MethodRequest& out) {
  if (size < 2) return Parse::kIncomplete;
  const size_t count = data[1];
  if (size < 2 + count) return Parse::kIncomplete;
  out.offered.fill(false);
  // Each method byte indexes the 256 flags, so any value fits. A repeated method only sets its
  // flag again, and NMETHODS 0 gives a two-byte message.
  for (size_t i = 0; i < count; ++i) out.offered[data[2 + i]] = true;
  out.length = 2 + count;
  return Parse::kComplete;
}

Parse ParseLogin(const uint8_t* data, size_t size, Login& out) {
  if (size < 2) return Parse::kIncomplete;
  const size_t userLength = data[1];
  // The index of the first password byte: with ULEN 3, the PLEN byte sits at 5 and the password
  // starts at 6. The version byte is not read.
  const size_t passwordAt = 2 + userLength + 1;
  if (size < passwordAt) return Parse::kIncomplete;
  const size_t passwordLength = data[passwordAt - 1];
  if (size < passwordAt + passwordLength) return Parse::kIncomplete;
  out.user.assign(reinterpret_cast<const char*>(data + 2), userLength);
  out.password.assign(reinterpret_cast<const char*>(data + passwordAt), passwordLength);
  out.length = passwordAt + passwordLength;
  return Parse::kComplete;
}

DatagramParse ParseDatagramHeader(const uint8_t* data, size_t size, DatagramHeader& out) {
  if (size < 4) return DatagramParse::kShort;
  out.fragment = data[2];
  size_t end = 0;
  switch (ParseAddress(data, size, 3, &out.addressType, &out.host, &out.port, &end)) {
    case Parse::kComplete:
      out.headerLength = end;
      return DatagramParse::kValid;
    case Parse::kBadAddressType:
      return DatagramParse::kBadAddressType;
    // A datagram arrives whole, so a field that is missing means a short header, not a wait.
    default:
      return DatagramParse::kShort;
  }
}

void WriteDatagramHeader(uint8_t* out, uint32_t address, uint16_t port) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  out[3] = kAddressIPv4;
  // The address bytes are copied in memory order, so a network-order value stays in network order;
  // out must hold kDatagramHeaderIPv4 bytes.
  std::memcpy(out + 4, &address, 4);
  out[8] = static_cast<uint8_t>(port >> 8);
  out[9] = static_cast<uint8_t>(port & 0xFF);
}

std::string Reply4(uint8_t code, uint16_t port, uint32_t address) {
  // The first byte stays 0, the SOCKS 4 reply version.
  std::string reply(8, '\0');
  reply[1] = static_cast<char>(code);
  reply[2] = static_cast<char>(port >> 8);
  reply[3] = static_cast<char>(port & 0xFF);
  std::memcpy(reply.data() + 4, &address, 4);
  return reply;
}

std::string Reply5(uint8_t code, uint32_t address, uint16_t port) {
  // VER, REP, RSV left at zero, ATYP IPv4, address and port: ten bytes.
  std::string reply(10, '\0');
  reply[0] = static_cast<char>(kVersion5);
  reply[1] = static_cast<char>(code);
  reply[3] = static_cast<char>(kAddressIPv4);
  std::memcpy(reply.data() + 4, &address, 4);
  reply[8] = static_cast<char>(port >> 8);
  reply[9] = static_cast<char>(port & 0xFF);
  return reply;
}

}  // namespace socks
