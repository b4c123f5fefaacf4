#pragma once
// The DNS messages of the DNS service (RFC 1035): reading the first question
// of a query and turning the query, in place, into its reply. Every read
// stays within the bytes received; nothing here allocates beyond the name.
#include <cstddef>
#include <cstdint>
#include <string>

namespace dns {

constexpr size_t kHeaderSize = 12;
// What is read of a query, and the longest reply sent.
constexpr size_t kMaxMessage = 512;
// A name in its wire form, final zero byte included, and one label.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;

enum RCode : uint8_t {
  kNoError = 0,
  kFormatError = 1,
  kServerFailure = 2,
  kNameError = 3,
  kNotImplemented = 4,
};

struct Question {
  // The labels joined by dots (no final dot); meaningful only when `plain`.
  std::string name;
  // Every label is printable text without dots, so the dotted name says
  // exactly which name is meant.
  bool plain = false;
  uint16_t type = 0;
  uint16_t qclass = 0;
  // Offset just past QCLASS: the reply keeps the message up to here.
  size_t end = 0;
};

inline uint16_t Read16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

// What the service does with a query.
enum class Step {
  kDrop,             // shorter than a header, or a reply: nothing is sent
  kNotImplemented,   // OPCODE other than a standard query
  kFormatError,      // unreadable question, another class, a name that
                     // cannot be spelled, or a type the service does not answer
  kNumericName,      // an A question whose name is an address: name error
  kLookup,           // an A question for a name: look it up
};

struct Examination {
  Step step = Step::kDrop;
  uint8_t opcode = 0;
  bool readable = false;
  Question question;
};

// Decides what the query asks of the service; the question is read whenever
// it is readable, so that a reply can keep it.
Examination Examine(const uint8_t* message, size_t length);

// A message long enough for a header whose QR bit is clear.
bool IsQuery(const uint8_t* message, size_t length);
uint8_t Opcode(const uint8_t* message);

// Reads the first question. False (unreadable) when QDCOUNT is 0, a label
// is longer than 63 bytes or is a compression pointer or another label kind,
// the name is longer than 255 bytes, or the name, QTYPE or QCLASS reach past
// `length`.
bool ParseQuestion(const uint8_t* message, size_t length, Question& question);

// Makes the message a reply with `code`, in place: QR, AA and RA set, RCODE
// the code, ID, OPCODE, TC and RD kept, Z, AD and CD clear, no records. A readable question
// (`questionEnd` > 0) is kept as the only one; otherwise the reply is the
// header alone with QDCOUNT 0. Anything the query carried after its question
// (an EDNS record) is cut off, so the counts describe the reply. Returns the
// reply's length. The message holds at least kHeaderSize bytes.
size_t MakeReply(uint8_t* message, size_t questionEnd, uint8_t code);

// Makes the message the answer to its A question: the reply of MakeReply
// with RCODE 0 and one address record after the question, whose owner is the
// question's name (a pointer to it), TTL 0 and the address (4 bytes, network
// order). `capacity` is the buffer's size. Returns the length, or 0 when the
// answer would exceed kMaxMessage or the buffer (nothing is to be sent then).
size_t MakeAnswer(uint8_t* message, size_t capacity, size_t questionEnd, const uint8_t address[4]);

// "TYPE_MX" and the like for the query types the service names in its log,
// or null for the others.
const char* QueryTypeName(uint16_t type);

}  // namespace dns
