#include "platform/ThreadPool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>

#include "platform/ThreadIdentity.h"
#include "platform/ThreadMessage.h"

namespace platform {

ThreadPool& ThreadPool::Get() {
  static ThreadPool* pool = new ThreadPool;  // never destroyed: parked threads outlive static destruction
  return *pool;
}

bool ThreadPool::Run(Job job, void* argument) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_parked.empty()) {
      Worker* worker = m_parked.back();
      m_parked.pop_back();
      worker->job = job;
      worker->argument = argument;
      // Under the lock: the worker cannot run the job, end and free itself
      // before the notification is done.
      worker->wake.notify_one();
      return true;
    }
  }
  auto* worker = new Worker;
  worker->job = job;
  worker->argument = argument;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &ThreadPool::WorkerMain, worker);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete worker;
    return false;
  }
  return true;
}

void* ThreadPool::WorkerMain(void* opaque) {
  auto* worker = static_cast<Worker*>(opaque);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  for (;;) {
    worker->job(worker->argument);
    // What a job left in the thread's platform state goes with it.
    AdoptThreadId(0);
    SetLastError(0);
    // A parked thread shows as such (ps -L, /proc/PID/task/*/comm), so that
    // an administrator, and a test counting what was left behind, can tell
    // it from a thread at work.
    pthread_setname_np(pthread_self(), kParkedName);
    if (!Get().Park(*worker)) break;
    pthread_setname_np(pthread_self(), name);
  }
  delete worker;
  return nullptr;
}

bool ThreadPool::Park(Worker& worker) {
  std::unique_lock lock(m_mutex);
  if (m_parked.size() >= m_limit) return false;
  worker.job = nullptr;
  m_parked.push_back(&worker);
  while (worker.job == nullptr) {
    if (worker.retire) return false;  // already taken off the parked list
    if (worker.wake.wait_for(lock, m_lifetime) == std::cv_status::no_timeout) continue;
    if (worker.job != nullptr || worker.retire) continue;
    // The last parked thread stays; the others go once they were not needed
    // for a whole lifetime.
    if (m_parked.size() > 1) {
      m_parked.erase(std::find(m_parked.begin(), m_parked.end(), &worker));
      // The last of a burst to go hands back the memory the burst's sessions
      // freed: the allocator keeps freed memory of its arenas otherwise, and
      // an engine back at rest would stay at its peak.
      if (m_parked.size() == 1) {
        lock.unlock();
        malloc_trim(0);
      }
      return false;
    }
  }
  return true;
}

void ThreadPool::SetParkedLimit(size_t limit) {
  std::lock_guard lock(m_mutex);
  m_limit = limit;
  // The least recently parked go first when the limit is lowered.
  while (m_parked.size() > limit) {
    Worker* worker = m_parked.front();
    m_parked.erase(m_parked.begin());
    worker->retire = true;
    worker->wake.notify_one();
  }
}

void ThreadPool::SetParkedLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(m_mutex);
  m_lifetime = lifetime;
  // Waits already begun take the new lifetime on their next round.
  for (Worker* worker : m_parked) worker->wake.notify_one();
}

size_t ThreadPool::ParkedCount() {
  std::lock_guard lock(m_mutex);
  return m_parked.size();
}

}  // namespace platform
