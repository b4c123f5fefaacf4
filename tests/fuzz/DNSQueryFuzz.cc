// libFuzzer target for the DNS service's query handling: the decision on a
// query, the question read from it and the reply built in place. The query is
// given in a buffer of exactly its size (at most the 512 bytes the service
// reads), so a read past it shows under the address sanitizer; the reply is
// built in a buffer the size of the session's. It aborts when a query the
// service would drop is not short or a reply, a reply is longer than the
// query (or than the largest answer), the reply's header disagrees with its
// code and counts, or the kept question reads differently from the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateways/DNSMessage.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckReply(const uint8_t* reply, size_t length, const dns::Examination& examination, uint8_t code) {
  Check(length >= dns::kHeaderSize && length <= dns::kMaxMessage);
  Check((reply[2] & 0x80) != 0 && (reply[3] & 0x0F) == code);
  const uint16_t questions = dns::Read16(reply + 4);
  Check(questions == (examination.readable ? 1 : 0));
  if (examination.readable) {
    dns::Question again;
    Check(dns::ParseQuestion(reply, length, again));
    Check(again.end == examination.question.end && again.name == examination.question.name &&
          again.type == examination.question.type && again.qclass == examination.question.qclass);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = size < dns::kMaxMessage ? size : dns::kMaxMessage;
  const std::vector<uint8_t> exact(data, data + length);
  const dns::Examination examination = dns::Examine(exact.data(), exact.size());

  const bool query = length >= dns::kHeaderSize && (exact[2] & 0x80) == 0;
  Check((examination.step == dns::Step::kDrop) == !query);
  if (!query) return 0;
  if (examination.readable) {
    Check(examination.question.end > dns::kHeaderSize && examination.question.end <= length);
    Check(examination.question.end - dns::kHeaderSize - 4 <= dns::kMaxName);
  }
  if (examination.step == dns::Step::kLookup) {
    Check(examination.readable && examination.question.plain && examination.question.type == dns::kTypeA &&
          examination.question.qclass == dns::kClassIN && examination.opcode == 0);
    for (const char c : examination.question.name) Check(c > 0x20 && c < 0x7F);
  }

  // The session's buffer, holding the query as received.
  uint8_t message[1024] = {};
  std::memcpy(message, exact.data(), length);
  uint8_t code = dns::kFormatError;
  switch (examination.step) {
    case dns::Step::kNotImplemented:
      code = dns::kNotImplemented;
      break;
    case dns::Step::kNumericName:
      code = dns::kNameError;
      break;
    case dns::Step::kLookup: {
      const uint8_t address[4] = {192, 0, 2, 1};
      const size_t answered = dns::MakeAnswer(message, sizeof message, examination.question.end, address);
      Check(answered == examination.question.end + 16);
      CheckReply(message, answered, examination, dns::kNoError);
      Check(dns::Read16(message + 6) == 1 && dns::Read16(message + answered - 6) == 4);
      std::memcpy(message, exact.data(), length);
      code = dns::kServerFailure;  // the look-up's failure
      break;
    }
    default:
      break;
  }
  const size_t replied = dns::MakeReply(message, examination.readable ? examination.question.end : 0, code);
  Check(replied <= length);
  CheckReply(message, replied, examination, code);
  Check(std::memcmp(message, exact.data(), 2) == 0);  // the query's ID
  return 0;
}
