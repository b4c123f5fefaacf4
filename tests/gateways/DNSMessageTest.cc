// DNS messages: the first question read within the received bytes, and the
// replies built in place, as golden bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateways/DNSMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 12-byte header with ID and flags big-endian. Only the low byte of each of the
// question and additional counts is filled, so these helpers serve counts up to 255, and the
// answer and authority counts stay zero.
Bytes Header(uint16_t id, uint16_t flags, uint16_t qd = 1, uint16_t ar = 0) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags), 0, static_cast<uint8_t>(qd), 0, 0, 0, 0, 0, static_cast<uint8_t>(ar)};
}

// Writes a name as length-prefixed labels ended by a zero byte. For example, {"www", "example",
// "org"} gives 3 www 7 example 3 org 0, which is 17 bytes. An empty list gives just the zero byte,
// the root name.
Bytes Name(const std::vector<std::string>& labels) {
  Bytes out;
  for (const std::string& label : labels) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Type and class as two big-endian bytes each: type 1 (A), class 1 (IN).
const Bytes kTypeClassA = {0, 1, 0, 1};

TEST(DNSMessage, QuestionsReadAndRefused) {
  struct Case {
    const char* what;
    Bytes message;
    bool readable;
    std::string name;
    bool plain;
    uint16_t type;
  };
  const std::string label63(63, 'a');
  // 3 labels of 63 and one of 61: 255 bytes with the final zero, the most.
  const Bytes longest = Name({label63, label63, label63, std::string(61, 'b')});
  // One byte more than the longest: 3 × (1 + 63) + (1 + 62) + 1 = 256.
  const Bytes tooLong = Name({label63, label63, label63, std::string(62, 'b')});
  // Every readable case asks class 1, which the loop checks. The unreadable cases leave name,
  // plain and type at their empty values, which are never compared.
  const Case cases[] = {
      {"plain A", Cat({Header(1, 0x0100), Name({"www", "example", "org"}), kTypeClassA}), true, "www.example.org",
       true, 1},
      {"root name", Cat({Header(1, 0x0100), Name({}), {0, 15, 0, 1}}), true, "", true, 15},
      {"followed by an EDNS record", Cat({Header(1, 0x0100, 1, 1), Name({"a"}), kTypeClassA, {0, 0, 41, 4, 208}}),
       true, "a", true, 1},
      {"255 bytes of name", Cat({Header(1, 0x0100), longest, kTypeClassA}), true,
       label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true, 1},
      {"a dot inside a label", Cat({Header(1, 0x0100), Name({"a.b", "c"}), kTypeClassA}), true, "a.b.c", false, 1},
      {"a control byte inside a label", Cat({Header(1, 0x0100), Name({std::string("a\tb")}), kTypeClassA}), true,
       "a\tb", false, 1},
      {"no question counted", Cat({Header(1, 0x0100, 0), Name({"a"}), kTypeClassA}), false, "", false, 0},
      {"256 bytes of name", Cat({Header(1, 0x0100), tooLong, kTypeClassA}), false, "", false, 0},
      {"label of 64", Cat({Header(1, 0x0100), Name({std::string(64, 'a')}), kTypeClassA}), false, "", false, 0},
      {"compression pointer", Cat({Header(1, 0x0100), {0xC0, 0x0C}, kTypeClassA}), false, "", false, 0},
      {"label past the end", Cat({Header(1, 0x0100), {5, 'a', 'b'}}), false, "", false, 0},
      {"name without its end", Cat({Header(1, 0x0100), {1, 'a'}}), false, "", false, 0},
      {"class cut short", Cat({Header(1, 0x0100), Name({"a"}), {0, 1, 0}}), false, "", false, 0},
      {"header only", Header(1, 0x0100), false, "", false, 0},
      {"less than a header", Bytes{0, 1, 1, 0, 0, 1}, false, "", false, 0},
  };
  // The EDNS case shows that bytes after the question, counted as an additional record, do not
  // stop the question being read.
  for (const Case& c : cases) {
    // Exactly the message's bytes, so a read past them shows under ASan.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[c.message.size()]);
    std::memcpy(exact.get(), c.message.data(), c.message.size());
    dns::Question question;
    EXPECT_EQ(dns::ParseQuestion(exact.get(), c.message.size(), question), c.readable) << c.what;
    if (!c.readable) continue;
    EXPECT_EQ(question.name, c.name) << c.what;
    EXPECT_EQ(question.plain, c.plain) << c.what;
    EXPECT_EQ(question.type, c.type) << c.what;
    EXPECT_EQ(question.qclass, 1) << c.what;
    EXPECT_LE(question.end, c.message.size()) << c.what;
  }
}

TEST(DNSMessage, RepliesKeepTheQuestionAndCutWhatFollows) {
  const Bytes question = Cat({Name({"Host", "lan"}), kTypeClassA});
  // Flags 0x0120 set RD (0x01 of byte 2) and AD (0x20 of byte 3). The 11 bytes after the question
  // stand for an additional record. The resize pads with zeros to the session's full buffer size.
  Bytes message = Cat({Header(0xBEEF, 0x0120, 1, 1), question, {0, 0, 41, 4, 208, 0, 0, 0, 0, 0, 0}});
  // RD and AD set in the query: RD is kept, AD is not echoed.
  message.resize(dns::kMaxMessage);
  dns::Question parsed;
  // Only the bytes actually received are given. The end must land just past the type and class,
  // not at the end of the record that follows.
  ASSERT_TRUE(dns::ParseQuestion(message.data(), 12 + question.size() + 11, parsed));
  ASSERT_EQ(parsed.end, 12 + question.size());

  Bytes reply = message;
  // The reply is cut at the question's end. Flags become 0x85: QR, AA, and the query's RD. Byte 3
  // becomes 0x83: RA and code 3, with AD dropped. The additional count is zeroed.
  const size_t length = dns::MakeReply(reply.data(), parsed.end, dns::kNameError);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(length)),
            Cat({{0xBE, 0xEF, 0x85, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}, question}));

  reply = message;
  // With no question end, only the header remains, and the question count becomes zero.
  EXPECT_EQ(dns::MakeReply(reply.data(), 0, dns::kFormatError), dns::kHeaderSize);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 12), (Bytes{0xBE, 0xEF, 0x85, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}));

  // An inverse query keeps its OPCODE in the reply.
  Bytes inverse = Cat({Header(7, 0x0900), question});
  dns::MakeReply(inverse.data(), inverse.size(), dns::kNotImplemented);
  EXPECT_EQ(inverse[2], 0x8D);
  EXPECT_EQ(inverse[3], 0x84);

  reply = message;
  const uint8_t address[4] = {192, 0, 2, 10};
  // The answer added after the question is 16 bytes. It holds a pointer 0xC0 0x0C to the name at
  // offset 12, type A, class IN, a TTL of zero, a length of 4 and the address. The answer count
  // becomes 1.
  const size_t answered = dns::MakeAnswer(reply.data(), reply.size(), parsed.end, address);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(answered)),
            Cat({{0xBE, 0xEF, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},
                 question,
                 {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 10}}));
}

TEST(DNSMessage, AnAnswerPastTheLimitsIsNotMade) {
  Bytes message(dns::kMaxMessage, 0);
  const uint8_t address[4] = {1, 2, 3, 4};
  // 16 bytes of answer after the question: 496 fits, 497 does not.
  EXPECT_EQ(dns::MakeAnswer(message.data(), message.size(), 496, address), 512u);
  EXPECT_EQ(dns::MakeAnswer(message.data(), message.size(), 497, address), 0u);
  // 90 + 16 = 106 overruns a 100-byte buffer, so no answer is made.
  EXPECT_EQ(dns::MakeAnswer(message.data(), 100, 90, address), 0u);
  // An end of 12 leaves no question after the header, so no answer is made.
  EXPECT_EQ(dns::MakeAnswer(message.data(), message.size(), 12, address), 0u);
}

TEST(DNSMessage, WhatEachQueryAsksOfTheService) {
  using dns::Step;
  struct Case {
    const char* what;
    Bytes message;
    Step step;
  };
  // Only an A question in class IN for a plainly spelled, non-numeric name leads to a look-up.
  // Other types or classes, and unspellable or unreadable names, are refused as format errors. Any
  // OPCODE other than zero is not implemented, even with no question. Anything with QR set, or
  // shorter than a header, is dropped.
  const Case cases[] = {
      {"A for a name", Cat({Header(1, 0x0100), Name({"host", "lan"}), kTypeClassA}), Step::kLookup},
      {"A for a dotted address", Cat({Header(1, 0x0100), Name({"192", "0", "2", "1"}), kTypeClassA}),
       Step::kNumericName},
      {"A for a short numeric form", Cat({Header(1, 0x0100), Name({"0x7f", "1"}), kTypeClassA}), Step::kNumericName},
      {"AAAA", Cat({Header(1, 0x0100), Name({"host"}), {0, 28, 0, 1}}), Step::kFormatError},
      {"MX", Cat({Header(1, 0x0100), Name({"host"}), {0, 15, 0, 1}}), Step::kFormatError},
      {"class CH", Cat({Header(1, 0x0100), Name({"host"}), {0, 1, 0, 3}}), Step::kFormatError},
      {"a name that cannot be spelled", Cat({Header(1, 0x0100), Name({"a.b"}), kTypeClassA}), Step::kFormatError},
      {"unreadable", Cat({Header(1, 0x0100), {0xC0, 0x0C}, kTypeClassA}), Step::kFormatError},
      {"inverse query", Cat({Header(1, 0x0900), Name({"host"}), kTypeClassA}), Step::kNotImplemented},
      {"status request, unreadable", Header(1, 0x1000, 0), Step::kNotImplemented},
      {"a reply", Cat({Header(1, 0x8180), Name({"host"}), kTypeClassA}), Step::kDrop},
      {"eleven bytes", Bytes(11, 0), Step::kDrop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dns::Examine(c.message.data(), c.message.size()).step, c.step) << c.what;
  }
}

TEST(DNSMessage, QueriesAndTypeNames) {
  const Bytes query = Header(1, 0x0100);
  const Bytes reply = Header(1, 0x8180);
  EXPECT_TRUE(dns::IsQuery(query.data(), query.size()));
  EXPECT_FALSE(dns::IsQuery(reply.data(), reply.size()));
  // Eleven bytes are one short of a header, so they are not a query even with the query's flags.
  EXPECT_FALSE(dns::IsQuery(query.data(), 11));
  // Flags 0x1100 put 0x11 in byte 2. OPCODE is bits 3 to 6, so (0x11 >> 3) & 0x0F = 2.
  EXPECT_EQ(dns::Opcode(Header(1, 0x1100).data()), 2);
  EXPECT_STREQ(dns::QueryTypeName(15), "TYPE_MX");
  EXPECT_STREQ(dns::QueryTypeName(12), "TYPE_PTR");
  EXPECT_STREQ(dns::QueryTypeName(255), "QTYPE_ALL");
  // Types without a name here, such as AAAA (28) and A (1), give null rather than a string.
  EXPECT_EQ(dns::QueryTypeName(28), nullptr);
  EXPECT_EQ(dns::QueryTypeName(1), nullptr);
}

}  // namespace
