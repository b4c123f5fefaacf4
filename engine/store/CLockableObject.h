#pragma once
// A serialisable object with a shared/exclusive lock of its own.
//
// Lock(0, ms) takes a shared lock; Lock(1, ms) an exclusive one. A writer that
// is waiting closes the reader gate, so new readers wait behind it. The
// exclusive lock is recursive for the thread that holds it and can only be
// released by that thread. Any thread may call both operations; the object
// writes nothing of its own to the archive.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/CObject.h"
#include "platform/Event.h"

class CLockableObject : public CObject {
 public:
  static constexpr int kShared = 0;
  static constexpr int kExclusive = 1;

  CLockableObject() = default;
  CLockableObject(const CLockableObject&) = delete;
  CLockableObject& operator=(const CLockableObject&) = delete;

  const char* GetClassName() const override { return "CLockableObject"; }

  // 0 once the lock is held; platform::kWaitTimeout (258) when timeoutMs
  // (platform::kInfinite for no limit) passed first; -1 for any other mode,
  // changing nothing.
  int Lock(int mode, uint32_t timeoutMs);
  // 0 on success; -1 for another mode, a shared unlock without a reader, or an
  // exclusive unlock by a thread that does not hold the exclusive lock.
  int Unlock(int mode);

  // Writers that have closed the reader gate and wait for the writers' mutex;
  // for diagnostics and tests.
  uint32_t GetWaitingWriterCount();

 private:
  // The writers' mutex: recursive, owned by one thread, timed.
  uint32_t AcquireWriterMutex(uint32_t timeoutMs);
  bool ReleaseWriterMutex();

  // Makes each check of an event and the change that follows it one step, so
  // a reader and a writer can never both get through.
  std::mutex m_state;
  uint32_t m_readerCount = 0;          // guarded by m_state
  uint32_t m_waitingWriterCount = 0;   // guarded by m_state
  platform::Event m_readerGate{true, true};
  platform::Event m_noReaders{true, true};

  std::mutex m_writerMutex;  // guards the owner and depth below
  std::condition_variable m_writerFree;
  std::thread::id m_writerOwner;
  uint32_t m_writerDepth = 0;
};
