// The RealAudio control dialogue read from bytes: each message type, the
// lengths that make a message ignored, refused or incomplete, and the replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streaming/RealAudioControl.h"

namespace {

using Kind = RealAudioControl::Kind;
using Bytes = std::vector<uint8_t>;

// Lays out a message the way the parser reads it: a two-byte big-endian length, a type byte, then
// the payload. The length is taken as given rather than computed, so tests can make it disagree
// with the payload. A matching length counts the type byte plus the payload, for example 2 for a
// hello with one byte.
Bytes Message(uint16_t length, uint8_t type, const std::string& payload) {
  Bytes bytes(3 + payload.size());
  bytes[0] = static_cast<uint8_t>(length >> 8);
  bytes[1] = static_cast<uint8_t>(length & 0xFF);
  bytes[2] = type;
  std::copy(payload.begin(), payload.end(), bytes.begin() + 3);
  return bytes;
}

RealAudioControl Parse(const Bytes& bytes) { return RealAudioControl::Parse(bytes.data(), bytes.size()); }

TEST(RealAudioControl, ReadsEachType) {
  struct Case {
    const char* what;
    Bytes bytes;
    Kind kind;
    size_t consumed;
    uint32_t value;
    std::string host;
  } cases[] = {
      {"connect takes no payload, whatever its length", Message(5, 0, "abcd"), Kind::kConnect, 3, 0, ""},
      {"hello", Message(2, 1, "\x07"), Kind::kHello, 4, 7, ""},
      {"host", Message(12, 2, "example.net"), Kind::kServerHost, 14, 0, "example.net"},
      {"host ends at its first zero", Message(6, 2, std::string("ab\0cd", 5)), Kind::kServerHost, 8, 0, "ab"},
      {"host of 255 characters", Message(256, 2, std::string(255, 'h')), Kind::kServerHost, 258, 0,
       std::string(255, 'h')},
      {"empty host from length 0", Message(0, 2, ""), Kind::kServerHost, 3, 0, ""},
      {"port 8080", Message(3, 3, "\x1F\x90"), Kind::kServerPort, 5, 8080, ""},
      {"UDP port position", Message(3, 4, std::string("\x00\x0A", 2)), Kind::kUDPPortPosition, 5, 10, ""},
      {"TCP only set", Message(2, 5, "\x02"), Kind::kTCPOnly, 4, 2, ""},
      {"TCP only cleared", Message(2, 5, std::string(1, '\0')), Kind::kTCPOnly, 4, 0, ""},
      {"type 6 is dropped as it comes", Message(300, 6, ""), Kind::kDiscard, 3, 299, ""},
      {"type 6 of length 0", Message(0, 6, ""), Kind::kDiscard, 3, 0, ""},
      {"host longer than 255 is refused at once", Message(257, 2, ""), Kind::kHostTooLong, 3, 0, ""},
  };
  // The bytes consumed are the three header bytes plus the announced length minus the type byte:
  // host length 12 gives 3 + 11 = 14. Type 6 consumes only its header and reports the rest as
  // value, 300 giving 299 and 0 giving 0. Ports and positions are two big-endian bytes, so 1F 90
  // is 8080. A host length of 257 means 256 characters and is refused without waiting for them.
  for (const Case& c : cases) {
    const RealAudioControl message = Parse(c.bytes);
    EXPECT_EQ(message.kind, c.kind) << c.what;
    EXPECT_EQ(message.consumed, c.consumed) << c.what;
    EXPECT_EQ(message.value, c.value) << c.what;
    EXPECT_EQ(message.host, c.host) << c.what;
  }
}

TEST(RealAudioControl, WrongPayloadLengthsAndUnknownTypesTakeOnlyTheirHeader) {
  // Types 1 and 5 need a one-byte payload and types 3 and 4 a two-byte one. Any other length, or
  // an unknown type such as 7 or 255, gives kIgnored with only the header consumed, which leaves
  // the payload in the stream.
  for (const Bytes& bytes : {Message(3, 1, "xy"), Message(1, 1, ""), Message(0, 3, ""), Message(4, 3, "abc"),
                             Message(2, 4, "a"), Message(3, 5, "ab"), Message(1, 7, ""), Message(9, 255, "")}) {
    const RealAudioControl message = Parse(bytes);
    EXPECT_EQ(message.kind, Kind::kIgnored) << int(bytes[2]);
    EXPECT_EQ(message.consumed, 3u);
  }
  // A type-3 message with a 3-byte payload: its payload is read as the next
  // message's length and type.
  const Bytes bytes = Message(4, 3, std::string("\x00\x02\x01", 3));
  EXPECT_EQ(Parse(bytes).consumed, 3u);
  // The remaining bytes, 00 02 01, read as the header of a hello of length 2 whose payload byte
  // has not arrived.
  const Bytes rest(bytes.begin() + 3, bytes.end());
  const RealAudioControl next = Parse(rest);
  EXPECT_EQ(next.kind, Kind::kIncomplete);  // a hello whose byte has not come
  Bytes completed = rest;
  completed.push_back(9);
  EXPECT_EQ(Parse(completed).kind, Kind::kHello);
}

TEST(RealAudioControl, EveryTruncationWaitsForMore) {
  for (const Bytes& whole : {Message(2, 1, "\x01"), Message(9, 2, "host.org"), Message(3, 3, "\x1F\x90"),
                             Message(3, 4, std::string("\x00\x09", 2)), Message(2, 5, "\x01"),
                             Message(256, 2, std::string(255, 'a'))}) {
    // Every prefix shorter than the whole message, the empty one included, is kIncomplete, so the
    // parser never acts on a header without its payload.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      EXPECT_EQ(RealAudioControl::Parse(whole.data(), cut).kind, Kind::kIncomplete)
          << "type " << int(whole[2]) << " cut at " << cut;
    }
    EXPECT_NE(Parse(whole).kind, Kind::kIncomplete);
  }
  // A connect needs only its three header bytes; fewer than that are still incomplete.
  for (size_t cut = 0; cut < 3; ++cut) {
    EXPECT_EQ(RealAudioControl::Parse(Message(1, 0, "").data(), cut).kind, Kind::kIncomplete);
  }
}

TEST(RealAudioControl, FirstPacketTest) {
  // The first packet is judged on its three header bytes: a hello header starts the dialogue, and
  // a host header does not.
  EXPECT_TRUE(RealAudioControl::StartsControlDialogue(Message(2, 1, "\x01").data(), 3));
  EXPECT_FALSE(RealAudioControl::StartsControlDialogue(Message(2, 2, "\x01").data(), 3));
  // Too few bytes to tell: not a dialogue yet (the session waits for more).
  EXPECT_FALSE(RealAudioControl::StartsControlDialogue(Message(2, 1, "\x01").data(), 2));
}

TEST(RealAudioControl, Replies) {
  // The length field counts the type byte 06, the code and the text. Connected OK gives 1 + 1 + 12
  // = 14, or 0x0E, and Bad Info Passed gives 17, or 0x11.
  EXPECT_EQ(RealAudioControl::Reply(0, "Connected OK"), std::string("\x00\x0E\x06\x00", 4) + "Connected OK");
  EXPECT_EQ(RealAudioControl::Reply(2, "Bad Info Passed"), std::string("\x00\x11\x06\x02", 4) + "Bad Info Passed");
  // A long failure text is cut so that the reply stays within 256 bytes.
  const std::string reply = RealAudioControl::Reply(1, std::string(400, 'e'));
  // The four header bytes leave 252 bytes for the text, and the length field then reads 254, or
  // 0xFE.
  EXPECT_EQ(reply.size(), 256u);
  EXPECT_EQ(reply.substr(0, 4), std::string("\x00\xFE\x06\x01", 4));
  // The hello answer takes no input, so it is the same four bytes whatever hello was received.
  EXPECT_EQ(RealAudioControl::HelloAnswer(), std::string("\x02\x00\x01\x01", 4));
}

}  // namespace
