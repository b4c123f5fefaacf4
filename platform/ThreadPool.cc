#include "platform/ThreadPool.h"

#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/MessageQueue.h"
#include "platform/ThreadIdentity.h"
#include "platform/ThreadMessage.h"

namespace platform {
namespace {

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

ThreadPool& ThreadPool::Get() {
  static ThreadPool* pool = new ThreadPool;  // never destroyed: parked threads outlive static destruction
  return *pool;
}

bool ThreadPool::Run(Job job, void* argument) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(m_mutex);
    if (!m_parked.empty()) {
      worker = std::move(m_parked.back());
      m_parked.pop_back();
      worker->job = job;
      worker->argument = argument;
    }
  }
  if (worker) {
    // Held here until released: the worker cannot end and free itself first.
    Release(*worker);
    return true;
  }
  auto* handed = new std::shared_ptr<Worker>(std::make_shared<Worker>());
  (*handed)->job = job;
  (*handed)->argument = argument;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &ThreadPool::WorkerMain, handed);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete handed;
    return false;
  }
  return true;
}

void* ThreadPool::WorkerMain(void* opaque) {
  // A session woken by its data does not take the core from the thread
  // running there (another session, or the engine thread in the middle of
  // its accepts): it runs when that one waits or its time is up, or at once
  // on an idle core. Preempted at every wake-up, a connection cost about a
  // switch more. Failing that, the thread runs as any other.
  {
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal);
  }
  const std::shared_ptr<Worker> worker = std::move(*static_cast<std::shared_ptr<Worker>*>(opaque));
  delete static_cast<std::shared_ptr<Worker>*>(opaque);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  for (;;) {
    worker->job(worker->argument);
    // What a job left in the thread's platform state goes with it.
    AdoptThreadId(0);
    SetLastError(0);
    if (!Get().Park(worker, name)) break;
  }
  return nullptr;
}

bool ThreadPool::Park(const std::shared_ptr<Worker>& worker, const char* workName) {
  {
    std::lock_guard lock(m_mutex);
    if (m_parked.size() >= m_limit) return false;
    worker->job = nullptr;
    // Nobody can set it going before it is on the list.
    worker->state.store(Worker::kWaiting, std::memory_order_relaxed);
    m_parked.push_back(worker);
  }
  const std::chrono::milliseconds lifetime(m_lifetimeMs.load());
  bool given = Wait(*worker, std::min(kKeepWaitSetFor, lifetime), false);
  // Not needed again at once: the thread lets go of its wait set, and shows
  // as parked (ps -L, /proc/PID/task/*/comm), so that an administrator, and a
  // test counting what was left behind, can tell it from a thread at work.
  // A thread taken again within that time is never renamed: two calls a
  // session saved under load.
  const bool renamed = !given;
  if (renamed) {
    MessageQueue::DropKeptWaitSet();
    pthread_setname_np(pthread_self(), kParkedName);
  }
  while (!given) {
    if (Wait(*worker, lifetime, false)) break;
    std::unique_lock lock(m_mutex);
    // Taken off the list meanwhile: its release is on the way.
    if (worker->job != nullptr || worker->retire) {
      lock.unlock();
      Wait(*worker, lifetime, true);
      break;
    }
    // The last parked thread stays; the others go once they were not needed
    // for a whole lifetime.
    if (m_parked.size() > 1) {
      m_parked.erase(std::find(m_parked.begin(), m_parked.end(), worker));
      // The last of a burst to go hands back the memory the burst's sessions
      // freed: the allocator keeps freed memory of its arenas otherwise, and
      // an engine back at rest would stay at its peak.
      const bool lastOfBurst = m_parked.size() == 1;
      lock.unlock();
      if (lastOfBurst) malloc_trim(0);
      return false;
    }
  }
  // The release was made after these were set under the lock.
  if (worker->retire) return false;
  if (renamed) pthread_setname_np(pthread_self(), workName);
  return true;
}

void ThreadPool::Release(Worker& worker) {
  // Only a worker asleep on its word needs the system to wake it.
  if (worker.state.exchange(Worker::kGo, std::memory_order_acq_rel) == Worker::kSleeping) FutexWakeOne(worker.state);
}

bool ThreadPool::Wait(Worker& worker, std::chrono::milliseconds lifetime, bool forever) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + lifetime;
  for (;;) {
    uint32_t seen = Worker::kWaiting;
    if (!worker.state.compare_exchange_strong(seen, Worker::kSleeping, std::memory_order_acq_rel) &&
        seen == Worker::kGo) {
      return true;
    }
    timespec timeout{};
    if (!forever) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        seen = Worker::kSleeping;
        // Set going at the last moment: it runs after all.
        return !worker.state.compare_exchange_strong(seen, Worker::kWaiting, std::memory_order_acq_rel);
      }
      timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
    }
    // Returns at once when the word is no longer kSleeping; a time-out, a
    // signal or a spurious wake-up goes round again.
    FutexWait(worker.state, Worker::kSleeping, forever ? nullptr : &timeout);
    if (worker.state.load(std::memory_order_acquire) == Worker::kGo) return true;
  }
}

void ThreadPool::SetParkedLimit(size_t limit) {
  std::vector<std::shared_ptr<Worker>> surplus;
  {
    std::lock_guard lock(m_mutex);
    m_limit = limit;
    // The least recently parked go first when the limit is lowered.
    while (m_parked.size() > limit) {
      surplus.push_back(std::move(m_parked.front()));
      m_parked.erase(m_parked.begin());
      surplus.back()->retire = true;
    }
  }
  for (const auto& worker : surplus) Release(*worker);
}

void ThreadPool::SetParkedLifetime(std::chrono::milliseconds lifetime) { m_lifetimeMs = lifetime.count(); }

size_t ThreadPool::ParkedCount() {
  std::lock_guard lock(m_mutex);
  return m_parked.size();
}

}  // namespace platform
