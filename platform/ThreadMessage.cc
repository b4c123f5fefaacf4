/*
 * Hands out thread identifiers from one process-wide counter starting at 1, keeps each thread's
 * identifier and last error in thread-local slots, and posts a message by looking up the queue
 * registered for an identifier.
 */
#include "platform/ThreadMessage.h"

#include <atomic>

#include "platform/MessageQueue.h"
#include "platform/ThreadIdentity.h"

namespace platform {
namespace {
std::atomic<uint32_t> g_nextThreadId{1};
thread_local uint32_t t_threadId = 0;
thread_local uint32_t t_lastError = 0;
}  // namespace

uint32_t AllocateThreadId() { return g_nextThreadId.fetch_add(1); }

void AdoptThreadId(uint32_t id) { t_threadId = id; }

uint32_t GetCurrentThreadId() {
  // 0 means no identifier yet: a thread the platform did not start gets a fresh one on first use.
  if (t_threadId == 0) t_threadId = AllocateThreadId();
  return t_threadId;
}

bool PostThreadMessage(uint32_t threadId, uint32_t code, uint64_t wParam, uint64_t lParam) {
  auto queue = MessageQueue::Find(threadId);
  if (!queue || !queue->Post(Message{code, wParam, lParam})) {
    SetLastError(kErrorInvalidThreadId);
    return false;
  }
  return true;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

}  // namespace platform
