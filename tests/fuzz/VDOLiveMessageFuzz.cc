// libFuzzer target for the VDOLive player's messages: arbitrary bytes, split
// into reads of varying size, are held and framed as the session does; each
// whole message is read as a first message (server and file) and as a later
// one (the tagged port and the port after a text), and its port fields are
// rewritten in a heap copy of exactly the message's size, so a read or write
// past it is caught. Aborts when a bound is broken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streaming/VDOLiveMessage.h"

namespace {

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
  size_t offset = 0;
  while (offset < length) {
    const size_t n = std::min({readSize, length - offset, VDOLiveMessage::kBufferSize - held.size()});
    held.insert(held.end(), input + offset, input + offset + n);
    offset += n;
    for (;;) {
      size_t messageSize = 0;
      const VDOLiveMessage::Frame frame = VDOLiveMessage::FrameMessage(held.data(), held.size(), messageSize);
      if (frame == VDOLiveMessage::Frame::kTooLong || frame == VDOLiveMessage::Frame::kTooShort) return 0;
      if (frame == VDOLiveMessage::Frame::kIncomplete) {
        // Whatever waits for more must be able to fit the buffer.
        Check(held.size() < VDOLiveMessage::kBufferSize);
        break;
      }
      Check(messageSize >= VDOLiveMessage::kHeaderSize && messageSize <= held.size());
      Check(messageSize <= VDOLiveMessage::kBufferSize);
      std::vector<uint8_t> message(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(messageSize));
      (void)VDOLiveMessage::Type(message.data());

      VDOLiveMessage::Target target;
      if (VDOLiveMessage::ParseTarget(message.data(), message.size(), target)) {
        Check(target.host.size() + target.file.size() + 20 <= message.size());
      }
      size_t portOffset = 0;
      uint32_t port = 0;
      if (VDOLiveMessage::FindPlayerPort(message.data(), message.size(), portOffset, port)) {
        Check(portOffset + 4 <= message.size());
        Check(port >= 1 && port <= 65535);
        VDOLiveMessage::WriteNumber(message.data() + portOffset, 4321);
      }
      if (VDOLiveMessage::HasTaggedPort(message.data(), message.size())) {
        VDOLiveMessage::WriteNumber(message.data() + VDOLiveMessage::kTagPortOffset, 4321);
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(messageSize));
    }
  }
  return 0;
}
