#pragma once
// Messages that threads post to one another by thread identifier.
#include <cstdint>

namespace platform {

// A posted message: a code and two word-sized values.
struct Message {
  uint32_t code = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
};

// Codes the platform itself uses; the system's own codes start at kUserMessage.
constexpr uint32_t kQuitMessage = 0x0012;
constexpr uint32_t kTimerMessage = 0x0113;  // wParam: the timer identifier
constexpr uint32_t kUserMessage = 0x0400;

// Error number of a post to a thread that has no queue (never had one, or ended).
constexpr uint32_t kErrorInvalidThreadId = 1444;

// Identifier of the calling thread. Every thread has one, whether the platform
// started it or not; identifiers are never reused within a process.
uint32_t GetCurrentThreadId();

// Queues a message for the thread. Safe from any thread. False (and
// GetLastError() == kErrorInvalidThreadId) when that thread has no queue.
bool PostThreadMessage(uint32_t threadId, uint32_t code, uint64_t wParam = 0, uint64_t lParam = 0);

// The calling thread's last platform error number.
uint32_t GetLastError();
void SetLastError(uint32_t error);

}  // namespace platform
