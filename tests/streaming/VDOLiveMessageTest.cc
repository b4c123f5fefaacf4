// The VDOLive player's messages read from bytes: framing at its bounds, the
// first message's server and file, and where the player's UDP port lies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/VDOLiveMessage.h"

namespace {

using Frame = VDOLiveMessage::Frame;
using Bytes = std::vector<uint8_t>;

// Writes through the parser's own WriteNumber, so the tests share the byte order of the code under
// test.
void Number(Bytes& bytes, uint32_t value) {
  uint8_t at[4];
  VDOLiveMessage::WriteNumber(at, value);
  bytes.insert(bytes.end(), at, at + 4);
}

// A text field is its four-byte length, its bytes and, when pad is set, zeros up to a multiple of
// four. The file text that ends a target body is left unpadded.
void Text(Bytes& bytes, const std::string& text, bool pad = true) {
  Number(bytes, static_cast<uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  if (pad) bytes.insert(bytes.end(), VDOLiveMessage::Padding(text.size()), 0);
}

// A message of `type` around `body`, its length field counting what follows.
Bytes Message(uint32_t type, const Bytes& body) {
  Bytes bytes;
  Number(bytes, static_cast<uint32_t>(4 + body.size()));
  Number(bytes, type);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes TargetBody(uint32_t port, const std::string& host, const std::string& file) {
  Bytes body;
  Number(body, port);
  Text(body, host);
  Text(body, file, false);
  return body;
}

Bytes PlayerPortBody(const std::string& text, uint32_t port) {
  Bytes body;
  Text(body, text);
  body.insert(body.end(), 8, 0xEE);
  Number(body, port);
  return body;
}

TEST(VDOLiveMessage, FramesAtTheBufferBound) {
  struct Case {
    uint32_t length;
    size_t held;
    Frame frame;
    size_t size;
  } cases[] = {
      {4, 3, Frame::kIncomplete, 0},   {4, 7, Frame::kIncomplete, 0},   {4, 8, Frame::kComplete, 8},
      {3, 8, Frame::kTooShort, 0},     {0, 4, Frame::kTooShort, 0},     {2048, 2051, Frame::kIncomplete, 0},
      {2048, 2052, Frame::kComplete, 2052}, {2049, 4, Frame::kTooLong, 0}, {0xFFFFFFFF, 4, Frame::kTooLong, 0},
      {0xFFFFFFFD, 4, Frame::kTooLong, 0},
  };
  // One buffer the size of the largest frame serves every case; only its length field is
  // rewritten.
  Bytes held(2052, 0);
  // A frame's size is the four length bytes plus the length, so 4 gives 8 and 2048 gives 2052. A
  // length under 4 cannot hold the type and is too short, and one over 2048 is too long. That
  // includes values near 2^32, where 4 plus the length would wrap in 32 bits. Every result except
  // kComplete sets size to 0.
  for (const Case& c : cases) {
    VDOLiveMessage::WriteNumber(held.data(), c.length);
    size_t size = 99;
    EXPECT_EQ(VDOLiveMessage::FrameMessage(held.data(), c.held, size), c.frame) << c.length << "/" << c.held;
    EXPECT_EQ(size, c.size) << c.length << "/" << c.held;
  }
}

TEST(VDOLiveMessage, TargetOfTheFirstMessage) {
  const Bytes message = Message(VDOLiveMessage::kTypeTarget, TargetBody(7000, "10.1.2.30", "clip"));
  // Host length 9 padded with 3 bytes: the file name length lies at 28.
  EXPECT_EQ(VDOLiveMessage::ReadNumber(message.data() + 28), 4u);
  // The type is the second four-byte field, which is 32 for a target message.
  EXPECT_EQ(VDOLiveMessage::Type(message.data()), 32u);
  VDOLiveMessage::Target target;
  ASSERT_TRUE(VDOLiveMessage::ParseTarget(message.data(), message.size(), target));
  EXPECT_EQ(target.port, 7000u);
  EXPECT_EQ(target.host, "10.1.2.30");
  EXPECT_EQ(target.file, "clip");
  // Any shorter message holding the same fields is refused, never read past.
  for (size_t size = 8; size < message.size(); ++size) {
    EXPECT_FALSE(VDOLiveMessage::ParseTarget(message.data(), size, target)) << size;
  }
  // Texts end at their first zero; an empty file is allowed.
  const Bytes zeros = Message(32, TargetBody(80, std::string("srv\0x", 5), ""));
  ASSERT_TRUE(VDOLiveMessage::ParseTarget(zeros.data(), zeros.size(), target));
  EXPECT_EQ(target.host, "srv");
  EXPECT_EQ(target.file, "");
}

TEST(VDOLiveMessage, TargetLengthsBeyondTheMessage) {
  // The host length lies at body offset 4, after the port. Only 9 bytes follow it, so 13 already
  // runs past the end. The values near 2^32 check that such a length is refused rather than
  // wrapping round to a small end.
  for (uint32_t hostLength : {13u, 100u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    Bytes body = TargetBody(7000, "abcd", "f");
    VDOLiveMessage::WriteNumber(body.data() + 4, hostLength);
    const Bytes message = Message(32, body);
    VDOLiveMessage::Target target;
    EXPECT_FALSE(VDOLiveMessage::ParseTarget(message.data(), message.size(), target)) << hostLength;
  }
  for (uint32_t fileLength : {2u, 0xFFFFFFFFu}) {
    Bytes body = TargetBody(7000, "abcd", "f");
    // The file length lies at body offset 12. The file has one byte, so 2 runs one past the end.
    VDOLiveMessage::WriteNumber(body.data() + 12, fileLength);
    const Bytes message = Message(32, body);
    VDOLiveMessage::Target target;
    EXPECT_FALSE(VDOLiveMessage::ParseTarget(message.data(), message.size(), target)) << fileLength;
  }
}

TEST(VDOLiveMessage, PlayerPortFieldFollowsTheTextAndItsPadding) {
  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {{"", 20}, {"a", 24}, {"abcd", 24}, {"abcde", 28}, {std::string(1000, 't'), 1020}};
  // The port's offset is the 8 header bytes, 4 for the text length, the text and its padding, then
  // 8 filler bytes. An empty text gives 20, and five characters give 8 + 4 + 5 + 3 + 8 = 28.
  for (const Case& c : cases) {
    const Bytes message = Message(VDOLiveMessage::kTypePlayerPort, PlayerPortBody(c.text, 5004));
    size_t offset = 0;
    uint32_t port = 0;
    ASSERT_TRUE(VDOLiveMessage::FindPlayerPort(message.data(), message.size(), offset, port)) << c.text.size();
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(port, 5004u);
    // Every shorter buffer lacks at least one of the port's four bytes, and is refused.
    for (size_t size = 8; size < message.size(); ++size) {
      EXPECT_FALSE(VDOLiveMessage::FindPlayerPort(message.data(), size, offset, port)) << size;
    }
  }
  // A text length pointing past the end, and values that are no port.
  for (uint32_t length : {9u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    Bytes message = Message(6, PlayerPortBody("abcde", 5004));
    // Offset 8 holds the text length. A length of 9 pads to 12 and moves the port to offset 32,
    // which is where the 32-byte message ends.
    VDOLiveMessage::WriteNumber(message.data() + 8, length);
    size_t offset = 0;
    uint32_t port = 0;
    EXPECT_FALSE(VDOLiveMessage::FindPlayerPort(message.data(), message.size(), offset, port)) << length;
  }
  // A port of 0, or one above 65535, is refused.
  for (uint32_t value : {0u, 65536u, 0xFFFFFFFFu}) {
    const Bytes message = Message(6, PlayerPortBody("x", value));
    size_t offset = 0;
    uint32_t port = 0;
    EXPECT_FALSE(VDOLiveMessage::FindPlayerPort(message.data(), message.size(), offset, port)) << value;
  }
}

TEST(VDOLiveMessage, TagComparedWithRegardToCase) {
  // The body is the eight tag bytes, a four-byte port, then zeros up to bodySize.
  auto tagged = [](const std::string& tag, size_t bodySize) {
    Bytes body(tag.begin(), tag.end());
    Number(body, 5004);
    body.resize(bodySize, 0);
    return Message(VDOLiveMessage::kTypeTag, body);
  };
  struct Case {
    std::string tag;
    size_t body;
    bool match;
  } cases[] = {
      {"VDO Live", 12, true},  {"VDO Live", 40, true},  {"vdo live", 12, false}, {"VDO LIVE", 12, false},
      {std::string("VDO\0Live", 8), 12, false},          {"VDO Live", 11, false},
  };
  // The tag must match byte for byte, case included, and an embedded zero does not end the
  // comparison early. A body of 11 bytes cannot hold the tag plus its four-byte port, so even the
  // right tag fails there.
  for (const Case& c : cases) {
    const Bytes message = tagged(c.tag, c.body);
    EXPECT_EQ(VDOLiveMessage::HasTaggedPort(message.data(), message.size()), c.match) << c.tag << "/" << c.body;
  }
}

}  // namespace
