#pragma once
// Parked threads that run self-owned thread objects (sessions) one after
// another, so that a new session costs the wake-up of a parked thread rather
// than the creation of one.
//
// A thread whose job has ended parks, unless as many threads are parked as
// the limit allows (then it ends). A parked thread that is given no job for
// the parked lifetime ends too, except the last one parked: an engine that
// has served keeps one warm thread. When the last of them goes, the memory
// the sessions freed is handed back to the system. Nothing of a job outlives it on its
// thread: the platform's thread-local state is reset between jobs, and each
// thread object brings its own message queue and identifier.
//
// Threads: every member is safe from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

namespace platform {

class ThreadPool {
 public:
  using Job = void (*)(void* argument);

  // Stack of a pooled thread: what a session needs (its deepest paths, a
  // name look-up and a settings-store query, measured well below a quarter
  // of it), not the process default of 8 MiB, so that thousands of live
  // sessions fit. Sanitizer builds widen every frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t kStackSize = 2u << 20;
#else
  static constexpr size_t kStackSize = 256u << 10;
#endif
  static constexpr size_t kDefaultParkedLimit = 64;
  // The name a thread carries while parked.
  static constexpr const char* kParkedName = "parked";
  static constexpr std::chrono::milliseconds kDefaultParkedLifetime{10000};
  // A thread parked this long without a job lets go of the wait set it kept
  // from its last job (see MessageQueue::ReleaseWait), so that an engine at
  // rest holds no descriptor for its parked threads.
  static constexpr std::chrono::milliseconds kKeepWaitSetFor{100};

  static ThreadPool& Get();

  // Runs job(argument) on a parked thread, or on a new one. False when no
  // thread could be made; the job has not run then.
  bool Run(Job job, void* argument);

  // Lowering the limit ends the surplus at once.
  void SetParkedLimit(size_t limit);
  // Applies to threads that park from now on.
  void SetParkedLifetime(std::chrono::milliseconds lifetime);
  size_t ParkedCount();

 private:
  // A parked thread waits on its own semaphore, not on the pool's lock, so
  // that waking it never makes it queue for that lock behind the others.
  struct Worker {
    std::binary_semaphore go{0};
    Job job = nullptr;  // set under m_mutex, before `go` is released
    void* argument = nullptr;
    bool retire = false;  // set under m_mutex, before `go` is released: end instead
  };
  ThreadPool() = default;
  static void* WorkerMain(void* worker);
  // Parks the worker after its job; false when it is to end instead.
  bool Park(const std::shared_ptr<Worker>& worker);

  std::mutex m_mutex;  // guards everything below but m_lifetimeMs
  std::vector<std::shared_ptr<Worker>> m_parked;  // most recently parked last
  size_t m_limit = kDefaultParkedLimit;
  std::atomic<int64_t> m_lifetimeMs{kDefaultParkedLifetime.count()};
};

}  // namespace platform
