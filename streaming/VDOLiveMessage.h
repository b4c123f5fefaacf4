#pragma once
// The VDOLive player's messages as bytes: framing, the first message that
// names the server and file, and the two messages that carry the player's
// UDP port. Pure functions of the bytes, so that every boundary can be tested
// and fuzzed apart from sockets.
//
// A message: length L (4 bytes, most significant first; the bytes that
// follow), type (4), body (L - 4). Texts in a body are preceded by their
// length (4) and followed by padding to a multiple of 4 from the body's start.
#include <cstddef>
#include <cstdint>
#include <string>

struct VDOLiveMessage {
  enum class Frame {
    kIncomplete,  // more bytes must come before the message is whole
    kComplete,    // `size` is the whole message, L + 4
    kTooLong,     // L + 4 exceeds kBufferSize: refused
    kTooShort,    // L < 4: the type would lie outside the message: refused
  };
  enum : uint32_t { kTypeTag = 1, kTypePlayerPort = 6, kTypeTarget = 32 };

  // The session's relay buffer; no message larger than it is taken.
  static constexpr size_t kBufferSize = 2052;
  static constexpr size_t kLengthSize = 4;
  static constexpr size_t kHeaderSize = 8;
  // A type-1 message: the tag at 8, the player's UDP port at 16.
  static constexpr size_t kTagOffset = 8;
  static constexpr size_t kTagPortOffset = 16;
  static constexpr char kTag[] = "VDO Live";

  struct Target {
    uint32_t port = 0;
    std::string host;
    std::string file;
  };

  // Frames the message at the front of `held` bytes.
  static Frame FrameMessage(const uint8_t* data, size_t held, size_t& size);
  // The type of a framed message (at least kHeaderSize bytes).
  static uint32_t Type(const uint8_t* message);
  // Type 32: server port, host name and file name. False when a length
  // points beyond the message. Texts end at their first zero byte.
  static bool ParseTarget(const uint8_t* message, size_t size, Target& target);
  // Type 6: where the player's UDP port lies (20 + text length + padding)
  // and its value. False when the field lies beyond the message or the value
  // is no port (0 or above 65535).
  static bool FindPlayerPort(const uint8_t* message, size_t size, size_t& offset, uint32_t& port);
  // Type 1: true when the tag is "VDO Live" (case counts) and the port field
  // at kTagPortOffset lies inside the message.
  static bool HasTaggedPort(const uint8_t* message, size_t size);

  static uint32_t ReadNumber(const uint8_t* at);
  static void WriteNumber(uint8_t* at, uint32_t value);
  static size_t Padding(size_t length) { return (4 - length % 4) % 4; }
};
