// libFuzzer target for the RealAudio control dialogue: arbitrary bytes, split
// into reads of varying size, are held and parsed message by message as the
// session does (the first-packet test, dropped type-6 payloads, ignored
// headers). Each parse sees a heap copy of exactly the held bytes, so a read
// past them is caught. Aborts when a bound is broken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streaming/RealAudioControl.h"

namespace {

constexpr size_t kHeldCapacity = 2052;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t readSize = 1 + data[0] % 64u * 37u;
  const uint8_t* input = data + 1;
  const size_t length = size - 1;

  std::vector<uint8_t> held;
  bool firstPacket = true;
  size_t discard = 0;
  size_t offset = 0;
  while (offset < length) {
    const size_t n = std::min({readSize, length - offset, kHeldCapacity - held.size()});
    held.insert(held.end(), input + offset, input + offset + n);
    offset += n;
    for (;;) {
      if (firstPacket) {
        if (held.size() < RealAudioControl::kHeaderSize) break;
        firstPacket = false;
        (void)RealAudioControl::StartsControlDialogue(held.data(), held.size());
      }
      if (discard > 0) {
        const size_t dropped = std::min(discard, held.size());
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(dropped));
        discard -= dropped;
        if (discard > 0) break;
      }
      const std::vector<uint8_t> exact(held.begin(), held.end());
      const RealAudioControl message = RealAudioControl::Parse(exact.data(), exact.size());
      if (message.kind == RealAudioControl::Kind::kIncomplete) {
        Check(message.consumed == 0);
        // A message that can wait must be able to fit.
        Check(held.size() < RealAudioControl::kHeaderSize + RealAudioControl::kMaxText);
        break;
      }
      Check(message.consumed >= RealAudioControl::kHeaderSize && message.consumed <= held.size());
      Check(message.host.size() <= RealAudioControl::kMaxText);
      if (message.kind == RealAudioControl::Kind::kDiscard) discard = message.value;
      if (message.kind == RealAudioControl::Kind::kServerPort ||
          message.kind == RealAudioControl::Kind::kUDPPortPosition) {
        Check(message.value <= 65535);
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(message.consumed));
      if (message.kind == RealAudioControl::Kind::kHostTooLong) return 0;
    }
    Check(held.size() <= kHeldCapacity);
  }
  const std::string reply = RealAudioControl::Reply(data[0], std::string(reinterpret_cast<const char*>(input), length));
  Check(reply.size() <= RealAudioControl::kMaxReply);
  Check(((static_cast<uint8_t>(reply[0]) << 8) | static_cast<uint8_t>(reply[1])) + 2u == reply.size());
  return 0;
}
