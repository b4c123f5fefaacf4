// libFuzzer target for the SOCKS gateway's message parsers: every request
// form, the method request, the login and the datagram header. The first
// byte chooses the parser; the rest is given in one exact-size buffer, so
// a read past the bytes shows under the address sanitizer. A whole message
// must lie within the bytes and within the longest message, parse the same
// from exactly its own bytes, and every shorter prefix must be incomplete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gateways/SOCKSMessages.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Parses `size` bytes copied into a buffer of exactly that size; returns
// the parse and sets the length of a whole message.
socks::Parse ParseAs(uint8_t kind, const uint8_t* data, size_t size, size_t* length) {
  const std::vector<uint8_t> exact(data, data + size);
  const uint8_t* bytes = exact.data();
  switch (kind % 4) {
    case 0: {
      socks::Request request;
      const socks::Parse parse = socks::ParseSOCKS4Request(bytes, size, request);
      *length = request.length;
      if (parse == socks::Parse::kComplete) {
        Check(request.userId.size() <= socks::kMaxUserId && request.host.size() <= socks::kMaxHostName);
      }
      return parse;
    }
    case 1: {
      socks::Request request;
      const socks::Parse parse = socks::ParseSOCKS5Request(bytes, size, request);
      *length = request.length;
      return parse;
    }
    case 2: {
      socks::MethodRequest request;
      const socks::Parse parse = socks::ParseMethodRequest(bytes, size, request);
      *length = request.length;
      return parse;
    }
    default: {
      socks::Login login;
      const socks::Parse parse = socks::ParseLogin(bytes, size, login);
      *length = login.length;
      if (parse == socks::Parse::kComplete) Check(login.user.size() <= 255 && login.password.size() <= 255);
      return parse;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0];
  const uint8_t* input = data + 1;
  const size_t length = size - 1;

  size_t message = 0;
  const socks::Parse parse = ParseAs(kind, input, length, &message);
  if (parse == socks::Parse::kComplete) {
    Check(message > 0 && message <= length && message <= socks::kMaxMessage);
    size_t again = 0;
    Check(ParseAs(kind, input, message, &again) == socks::Parse::kComplete && again == message);
    // Any cut before the end is a prefix (the checks are cheap: messages are short).
    for (size_t cut = 0; cut < message; ++cut) {
      size_t ignored = 0;
      const socks::Parse part = ParseAs(kind, input, cut, &ignored);
      Check(part == socks::Parse::kIncomplete);
    }
  } else if (parse == socks::Parse::kIncomplete) {
    // Nothing decided yet means the bytes are shorter than the longest message.
    Check(length < socks::kMaxMessage);
  }

  socks::DatagramHeader header;
  const std::vector<uint8_t> exact(input, input + length);
  if (socks::ParseDatagramHeader(exact.data(), exact.size(), header) == socks::DatagramParse::kValid) {
    Check(header.headerLength <= length && header.headerLength >= socks::kDatagramHeaderIPv4 - 3);
  }
  return 0;
}
