#include "gateways/DNSMessage.h"

#include <arpa/inet.h>

#include <cstring>

namespace dns {
namespace {

constexpr uint8_t kFlagQR = 0x80;
constexpr uint8_t kFlagAA = 0x04;
constexpr uint8_t kFlagRA = 0x80;
// The answer record after the question: a pointer to the question's name at
// offset 12, TYPE, CLASS, TTL, RDLENGTH and the four address bytes.
constexpr size_t kAnswerSize = 2 + 2 + 2 + 4 + 2 + 4;

void Write16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value & 0xFF);
}

bool PlainLabelByte(uint8_t c) { return c > 0x20 && c < 0x7F && c != '.'; }

}  // namespace

bool IsQuery(const uint8_t* message, size_t length) {
  return length >= kHeaderSize && (message[2] & kFlagQR) == 0;
}

uint8_t Opcode(const uint8_t* message) { return static_cast<uint8_t>((message[2] >> 3) & 0x0F); }

bool ParseQuestion(const uint8_t* message, size_t length, Question& question) {
  question = Question{};
  if (length < kHeaderSize || Read16(message + 4) == 0) return false;
  size_t at = kHeaderSize;
  bool plain = true;
  std::string name;
  for (;;) {
    if (at >= length) return false;
    const uint8_t label = message[at];
    if (label == 0) break;
    // A compression pointer (or the obsolete label kinds) has no place in a
    // question that is read on its own.
    if (label > kMaxLabel) return false;
    if (at + 1 + label > length) return false;
    if (at + 1 + label + 1 - kHeaderSize > kMaxName) return false;
    if (at != kHeaderSize) name += '.';
    for (size_t i = 0; i < label; ++i) {
      const uint8_t c = message[at + 1 + i];
      plain = plain && PlainLabelByte(c);
      name += static_cast<char>(c);
    }
    at += 1 + label;
  }
  // The zero byte, then QTYPE and QCLASS.
  if (at + 1 + 4 > length) return false;
  question.name = std::move(name);
  question.plain = plain;
  question.type = Read16(message + at + 1);
  question.qclass = Read16(message + at + 3);
  question.end = at + 5;
  return true;
}

Examination Examine(const uint8_t* message, size_t length) {
  Examination result;
  if (!IsQuery(message, length)) return result;
  result.opcode = Opcode(message);
  result.readable = ParseQuestion(message, length, result.question);
  const Question& question = result.question;
  if (result.opcode != 0) {
    result.step = Step::kNotImplemented;
  } else if (!result.readable || question.qclass != kClassIN || !question.plain || question.type != kTypeA) {
    // A name the resolver cannot spell (a dot or a control byte inside a
    // label) would be looked up as another name.
    result.step = Step::kFormatError;
  } else {
    // Every numeric form the C library reads as an address ("10.1",
    // "0x7f.1"), not only the dotted quad.
    in_addr numeric{};
    result.step = inet_aton(question.name.c_str(), &numeric) != 0 ? Step::kNumericName : Step::kLookup;
  }
  return result;
}

size_t MakeReply(uint8_t* message, size_t questionEnd, uint8_t code) {
  message[2] = static_cast<uint8_t>(message[2] | kFlagQR | kFlagAA);
  // The query's AD bit is not echoed: nothing here was authenticated.
  message[3] = static_cast<uint8_t>(kFlagRA | (code & 0x0F));
  Write16(message + 4, questionEnd > 0 ? 1 : 0);
  Write16(message + 6, 0);
  Write16(message + 8, 0);
  Write16(message + 10, 0);
  return questionEnd > 0 ? questionEnd : kHeaderSize;
}

size_t MakeAnswer(uint8_t* message, size_t capacity, size_t questionEnd, const uint8_t address[4]) {
  if (questionEnd < kHeaderSize + 5 || questionEnd + kAnswerSize > kMaxMessage || questionEnd + kAnswerSize > capacity) {
    return 0;
  }
  MakeReply(message, questionEnd, kNoError);
  Write16(message + 6, 1);
  uint8_t* record = message + questionEnd;
  Write16(record, 0xC000 | kHeaderSize);
  Write16(record + 2, kTypeA);
  Write16(record + 4, kClassIN);
  std::memset(record + 6, 0, 4);
  Write16(record + 10, 4);
  std::memcpy(record + 12, address, 4);
  return questionEnd + kAnswerSize;
}

const char* QueryTypeName(uint16_t type) {
  switch (type) {
    case 2: return "TYPE_NS";
    case 3: return "TYPE_MD";
    case 4: return "TYPE_MF";
    case 5: return "TYPE_CNAME";
    case 6: return "TYPE_SOA";
    case 7: return "TYPE_MB";
    case 8: return "TYPE_MG";
    case 9: return "TYPE_MR";
    case 10: return "TYPE_NULL";
    case 11: return "TYPE_WKS";
    case 12: return "TYPE_PTR";
    case 13: return "TYPE_HINFO";
    case 14: return "TYPE_MINFO";
    case 15: return "TYPE_MX";
    case 16: return "TYPE_TXT";
    case 252: return "QTYPE_AXFR";
    case 253: return "QTYPE_MAILB";
    case 254: return "QTYPE_MAILA";
    case 255: return "QTYPE_ALL";
    default: return nullptr;
  }
}

}  // namespace dns
