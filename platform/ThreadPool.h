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
// thread object brings its own message queue and identifier. Pooled threads
// run in the batch scheduling class: woken, they wait for the running thread
// rather than preempting it.
//
// Threads: every member is safe from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // The name a thread carries while parked (from kKeepWaitSetFor on).
  static constexpr const char* kParkedName = "parked";
  static constexpr std::chrono::milliseconds kDefaultParkedLifetime{10000};
  // A thread parked this long without a job lets go of the wait set it kept
  // from its last job (see MessageQueue::ReleaseWait), so that an engine at
  // rest holds no descriptor for its parked threads, and takes the parked name.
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
  // A parked thread sleeps on a word of its own, not on the pool's lock, so
  // that waking it never makes it queue for that lock behind the others.
  // It sleeps at once: a spin that yields the core is a switch each time,
  // and one that does not takes the core from the sessions at work.
  struct Worker {
    static constexpr uint32_t kWaiting = 0;   // parked, about to sleep
    static constexpr uint32_t kSleeping = 1;  // parked, asleep on the word
    static constexpr uint32_t kGo = 2;        // job or retire set: run
    std::atomic<uint32_t> state{kWaiting};
    Job job = nullptr;  // set under m_mutex, before `state` becomes kGo
    void* argument = nullptr;
    bool retire = false;  // set under m_mutex, before `state` becomes kGo: end instead
  };
  ThreadPool() = default;
  static void* WorkerMain(void* worker);
  // Parks the worker after its job; false when it is to end instead.
  // workName: the thread's name at work, given back if it showed as parked.
  bool Park(const std::shared_ptr<Worker>& worker, const char* workName);
  // Sets the worker going (its job or retire set under m_mutex first).
  static void Release(Worker& worker);
  // Waits until the worker is set going (true) or, with a lifetime, until
  // that has passed (false; the worker is then waiting again).
  static bool Wait(Worker& worker, std::chrono::milliseconds lifetime, bool forever);

  std::mutex m_mutex;  // guards everything below but m_lifetimeMs
  std::vector<std::shared_ptr<Worker>> m_parked;  // most recently parked last
  size_t m_limit = kDefaultParkedLimit;
  std::atomic<int64_t> m_lifetimeMs{kDefaultParkedLifetime.count()};
};

}  // namespace platform
