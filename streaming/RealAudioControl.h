#pragma once
// The RealAudio gateway's control dialogue as bytes: what the message at the
// front of the player's held input asks for, the first-packet test and the
// gateway's replies. Pure functions of the bytes, so that every boundary can
// be tested and fuzzed apart from sockets.
//
// Player to gateway: length (2 bytes, most significant first; the type byte
// and the payload), type (1 byte), payload (length - 1 bytes).
// Gateway to player: length (2; text length + 2), type 6, code, text.
#include <cstddef>
#include <cstdint>
#include <string>

struct RealAudioControl {
  enum class Kind {
    kIncomplete,       // more bytes must come before the message can be taken
    kConnect,          // type 0: connect to the server named so far
    kHello,            // type 1 with its one byte: answered with HelloAnswer()
    kServerHost,       // type 2: `host`
    kServerPort,       // type 3: `value`
    kUDPPortPosition,  // type 4: `value`
    kTCPOnly,          // type 5: `value` (0 clears, anything else sets)
    kDiscard,          // type 6: `value` payload bytes follow, to be read and dropped
    kIgnored,          // a payload of the wrong length for types 1, 3, 4, 5, or a type above 6
    kHostTooLong,      // type 2 whose text would not fit kMaxText: refused
  };
  // Reply codes.
  enum : uint8_t { kConnectedOK = 0, kSocketFailure = 1, kBadInfo = 2 };

  static constexpr size_t kHeaderSize = 3;
  static constexpr size_t kMaxText = 255;
  static constexpr size_t kMaxReply = 256;
  static constexpr size_t kMaxReplyText = kMaxReply - 4;

  Kind kind = Kind::kIncomplete;
  // Bytes of the held input the message takes. An ignored message and a
  // discarded one take only their three header bytes: the bytes after an
  // ignored header are read as the next message, and the payload of a
  // discarded one is dropped by the caller as it comes.
  size_t consumed = 0;
  uint32_t value = 0;
  std::string host;  // up to its first zero byte

  // Reads the message at the front of `size` held bytes.
  static RealAudioControl Parse(const uint8_t* data, size_t size);
  // The first-packet test on a session's first kHeaderSize bytes: true when
  // the type byte of a first control message is 1. A player that sends
  // anything else talks to the gateway as if it were the audio server.
  static bool StartsControlDialogue(const uint8_t* data, size_t size);
  // A reply; a text longer than kMaxReplyText is cut to it.
  static std::string Reply(uint8_t code, const std::string& text);
  // The four bytes that answer a type-1 message.
  static std::string HelloAnswer();
};
