#include "streaming/VDOLiveMessage.h"

#include <algorithm>
#include <cstring>

namespace {

// A text of `length` bytes at `at`, up to its first zero byte.
std::string TextAt(const uint8_t* at, size_t length) {
  const uint8_t* end = std::find(at, at + length, 0);
  return std::string(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at));
}

}  // namespace

uint32_t VDOLiveMessage::ReadNumber(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

void VDOLiveMessage::WriteNumber(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

VDOLiveMessage::Frame VDOLiveMessage::FrameMessage(const uint8_t* data, size_t held, size_t& size) {
  size = 0;
  if (held < kLengthSize) return Frame::kIncomplete;
  const uint32_t length = ReadNumber(data);
  if (length < kHeaderSize - kLengthSize) return Frame::kTooShort;
  // Compared before adding, so that a length near 2^32 cannot wrap.
  if (length > kBufferSize - kLengthSize) return Frame::kTooLong;
  if (held < length + kLengthSize) return Frame::kIncomplete;
  size = length + kLengthSize;
  return Frame::kComplete;
}

uint32_t VDOLiveMessage::Type(const uint8_t* message) { return ReadNumber(message + kLengthSize); }

bool VDOLiveMessage::ParseTarget(const uint8_t* message, size_t size, Target& target) {
  // Every length is checked against the bytes left before it is added, so no
  // sum can wrap past the message.
  size_t at = kHeaderSize;
  if (size < at + 8) return false;
  target.port = ReadNumber(message + at);
  const uint32_t hostLength = ReadNumber(message + at + 4);
  at += 8;
  if (hostLength > size - at) return false;
  target.host = TextAt(message + at, hostLength);
  at += hostLength;
  const size_t padding = Padding(hostLength);
  if (size - at < padding + 4) return false;
  at += padding;
  const uint32_t fileLength = ReadNumber(message + at);
  at += 4;
  if (fileLength > size - at) return false;
  target.file = TextAt(message + at, fileLength);
  return true;
}

bool VDOLiveMessage::FindPlayerPort(const uint8_t* message, size_t size, size_t& offset, uint32_t& port) {
  size_t at = kHeaderSize;
  if (size < at + 4) return false;
  const uint32_t textLength = ReadNumber(message + at);
  at += 4;
  if (textLength > size - at) return false;
  at += textLength;
  // The padding, the 8 bytes that are not read and the port itself.
  const size_t rest = Padding(textLength) + 8 + 4;
  if (size - at < rest) return false;
  offset = at + rest - 4;
  port = ReadNumber(message + offset);
  return port != 0 && port <= 65535;
}

bool VDOLiveMessage::HasTaggedPort(const uint8_t* message, size_t size) {
  if (size < kTagPortOffset + 4) return false;
  return std::memcmp(message + kTagOffset, kTag, kTagPortOffset - kTagOffset) == 0;
}
