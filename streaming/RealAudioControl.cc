/*
 * Turns the bytes at the front of a player's held input into one control message, tests a
 * session's first bytes for the control dialogue, and builds the gateway's replies. Parse reads
 * the two-byte length and the type byte, then picks by type how many held bytes the message takes;
 * a message still short of its payload stays kIncomplete with nothing consumed, so the caller
 * waits for more input.
 */
#include "streaming/RealAudioControl.h"

#include <algorithm>

namespace {
uint32_t ReadNumber16(const uint8_t* at) { return (uint32_t{at[0]} << 8) | at[1]; }
}  // namespace

RealAudioControl RealAudioControl::Parse(const uint8_t* data, size_t size) {
  RealAudioControl message;
  if (size < kHeaderSize) return message;
  const uint32_t length = ReadNumber16(data);
  const uint8_t type = data[2];
  // A length of 0 still had its type byte read; its payload is empty.
  const size_t payload = length == 0 ? 0 : length - 1;
  const uint8_t* body = data + kHeaderSize;
  const size_t held = size - kHeaderSize;

  // Types with a fixed payload: a message of another length is ignored
  // without its payload being taken.
  auto fixed = [&](Kind kind, size_t wanted) {
    // For type 3 the length must be 3, the type byte and two payload bytes; a length of 4 takes
    // only the three header bytes.
    if (length != wanted + 1) {
      message.kind = Kind::kIgnored;
      message.consumed = kHeaderSize;
      return;
    }
    // Right length but payload not all held yet: still kIncomplete.
    if (held < wanted) return;
    message.kind = kind;
    message.consumed = kHeaderSize + wanted;
    message.value = wanted == 1 ? body[0] : ReadNumber16(body);
  };

  switch (type) {
    case 0:
      message.kind = Kind::kConnect;
      message.consumed = kHeaderSize;
      break;
    case 1:
      fixed(Kind::kHello, 1);
      break;
    case 2:
      // Refused from the header alone, before the payload is waited for.
      if (payload > kMaxText) {
        message.kind = Kind::kHostTooLong;
        message.consumed = kHeaderSize;
        break;
      }
      if (held < payload) break;
      message.kind = Kind::kServerHost;
      message.consumed = kHeaderSize + payload;
      message.host.assign(reinterpret_cast<const char*>(body),
                          static_cast<size_t>(std::find(body, body + payload, 0) - body));
      break;
    case 3:
      fixed(Kind::kServerPort, 2);
      break;
    case 4:
      fixed(Kind::kUDPPortPosition, 2);
      break;
    case 5:
      fixed(Kind::kTCPOnly, 1);
      break;
    case 6:
      message.kind = Kind::kDiscard;
      message.consumed = kHeaderSize;
      // A length of 10, for example, tells the caller to drop the next 9 bytes.
      message.value = static_cast<uint32_t>(payload);
      break;
    default:
      message.kind = Kind::kIgnored;
      message.consumed = kHeaderSize;
      break;
  }
  return message;
}

bool RealAudioControl::StartsControlDialogue(const uint8_t* data, size_t size) {
  return size >= kHeaderSize && data[2] == 1;
}

std::string RealAudioControl::Reply(uint8_t code, const std::string& text) {
  const std::string shown = text.substr(0, kMaxReplyText);
  // A 5-byte text gives 7, written high byte first.
  const size_t length = shown.size() + 2;
  std::string reply;
  reply += static_cast<char>((length >> 8) & 0xFF);
  reply += static_cast<char>(length & 0xFF);
  reply += static_cast<char>(6);
  reply += static_cast<char>(code);
  reply += shown;
  return reply;
}

std::string RealAudioControl::HelloAnswer() { return std::string("\x02\x00\x01\x01", 4); }
