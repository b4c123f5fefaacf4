#pragma once
// The thread object: a thread with a start-up hook, a message loop and an end
// hook, to which other threads post messages by identifier.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/ThreadMessage.h"

namespace platform {

class Thread {
 public:
  Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for the thread when it is still running and this is another thread.
  virtual ~Thread();

  // Starts the thread for an object owned by the caller (the thread never
  // destroys it). False when the thread could not be made or already ran.
  bool CreateThread();

  // Starts the thread for an object that the thread itself then owns: the
  // object is destroyed when the thread ends (after ExitInstance), or at once
  // when the start fails. Returns the object while it lives, or null. Such
  // objects (sessions) run on pooled threads (ThreadPool): a parked thread
  // when there is one, with the pool's smaller stack.
  template <class T>
  static T* Start(std::unique_ptr<T> thread) {
    T* raw = thread.get();
    return StartOwned(std::move(thread)) ? raw : nullptr;
  }

  // Identifier for posting; assigned at construction, valid before the start.
  uint32_t ThreadId() const { return m_threadId; }
  bool PostThreadMessage(uint32_t code, uint64_t wParam = 0, uint64_t lParam = 0) const;
  // Posts kQuitMessage.
  bool PostQuit() const { return PostThreadMessage(kQuitMessage); }

  // Waits until the thread has ended (only for caller-owned objects; never from
  // the thread itself). Returns false on time-out.
  bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  bool IsRunning() const { return m_running.load(); }

  // Number of thread objects running in the process (tests use it to show that
  // no thread was left behind); parked pool threads run none.
  static int LiveThreadCount();

 protected:
  // Runs first on the new thread; false ends the thread (ExitInstance still runs).
  virtual bool InitInstance() { return true; }
  // The message loop: pumps messages until kQuitMessage, routing each to
  // OnThreadMessage, then returns ExitInstance(). Exceptions leave the loop.
  virtual int Run();
  // Runs last on the thread; its result is the thread's exit code.
  virtual int ExitInstance() { return 0; }
  // Receives every message but quit.
  virtual void OnThreadMessage(const Message& /*message*/) {}

  // Waits for the next message; false when it was the quit message.
  bool PumpMessage(Message& message);
  MessageQueue& Queue() { return *m_queue; }
  // Thread timers of this thread; call on the thread itself.
  uint32_t SetTimer(uint32_t periodMs) { return m_queue->SetTimer(periodMs); }
  bool KillTimer(uint32_t id) { return m_queue->KillTimer(id); }

 private:
  static bool StartOwned(std::unique_ptr<Thread> thread);
  bool Launch(std::unique_ptr<Thread> owned);
  void Body(std::unique_ptr<Thread> owned);
  static void RunOwned(void* thread);

  const uint32_t m_threadId;
  std::shared_ptr<MessageQueue> m_queue;
  std::thread m_thread;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_running{false};
  std::mutex m_endMutex;  // guards m_ended for WaitForEnd
  std::condition_variable m_endSignal;
  bool m_ended = false;
};

}  // namespace platform
