#include "engine/store/CLockableObject.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Time left of a wait that started at `start`; kInfinite stays infinite.
uint32_t Remaining(uint32_t timeoutMs, Clock::time_point start) {
  if (timeoutMs == platform::kInfinite) return platform::kInfinite;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return spent >= timeoutMs ? 0 : timeoutMs - static_cast<uint32_t>(spent);
}

}  // namespace

int CLockableObject::Lock(int mode, uint32_t timeoutMs) {
  if (mode != kShared && mode != kExclusive) return -1;
  const auto start = Clock::now();
  if (mode == kShared) {
    for (;;) {
      const uint32_t result = m_readerGate.Wait(Remaining(timeoutMs, start));
      if (result != platform::kWaitObject0) return static_cast<int>(result);
      std::lock_guard lock(m_state);
      // A writer may have closed the gate between the wait and here.
      if (!m_readerGate.IsSet()) continue;
      m_noReaders.Reset();
      ++m_readerCount;
      return 0;
    }
  }
  for (;;) {
    const uint32_t result = m_noReaders.Wait(Remaining(timeoutMs, start));
    if (result != platform::kWaitObject0) return static_cast<int>(result);
    std::lock_guard lock(m_state);
    // A reader may have come in between the wait and here.
    if (!m_noReaders.IsSet()) continue;
    m_readerGate.Reset();
    ++m_waitingWriterCount;
    break;
  }
  const uint32_t result = AcquireWriterMutex(Remaining(timeoutMs, start));
  std::lock_guard lock(m_state);
  --m_waitingWriterCount;
  // A writer that gave up while no one holds the writers' mutex (possible only
  // when its time ran out at the very moment the holder left) must not leave
  // the gate closed behind it.
  if (result != platform::kWaitObject0 && m_waitingWriterCount == 0) {
    std::lock_guard writer(m_writerMutex);
    if (m_writerDepth == 0) m_readerGate.Set();
  }
  return static_cast<int>(result);
}

int CLockableObject::Unlock(int mode) {
  if (mode == kShared) {
    std::lock_guard lock(m_state);
    if (m_readerCount == 0) return -1;
    if (--m_readerCount == 0) m_noReaders.Set();
    return 0;
  }
  if (mode != kExclusive) return -1;
  if (!ReleaseWriterMutex()) return -1;
  std::lock_guard lock(m_state);
  if (m_waitingWriterCount == 0) {
    std::lock_guard writer(m_writerMutex);
    // Still held: this was the inner unlock of a recursive exclusive lock.
    if (m_writerDepth == 0) m_readerGate.Set();
  }
  return 0;
}

uint32_t CLockableObject::GetWaitingWriterCount() {
  std::lock_guard lock(m_state);
  return m_waitingWriterCount;
}

uint32_t CLockableObject::AcquireWriterMutex(uint32_t timeoutMs) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(m_writerMutex);
  const auto free = [&] { return m_writerDepth == 0 || m_writerOwner == self; };
  if (timeoutMs == platform::kInfinite) {
    m_writerFree.wait(lock, free);
  } else if (!m_writerFree.wait_for(lock, std::chrono::milliseconds(timeoutMs), free)) {
    return platform::kWaitTimeout;
  }
  m_writerOwner = self;
  ++m_writerDepth;
  return platform::kWaitObject0;
}

bool CLockableObject::ReleaseWriterMutex() {
  {
    std::lock_guard lock(m_writerMutex);
    if (m_writerDepth == 0 || m_writerOwner != std::this_thread::get_id()) return false;
    if (--m_writerDepth != 0) return true;
    m_writerOwner = {};
  }
  m_writerFree.notify_one();
  return true;
}
