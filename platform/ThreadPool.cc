#include "platform/ThreadPool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>

#include "platform/MessageQueue.h"
#include "platform/ThreadIdentity.h"
#include "platform/ThreadMessage.h"

namespace platform {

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
    worker->go.release();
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
  const std::shared_ptr<Worker> worker = std::move(*static_cast<std::shared_ptr<Worker>*>(opaque));
  delete static_cast<std::shared_ptr<Worker>*>(opaque);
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
    if (!Get().Park(worker)) break;
    pthread_setname_np(pthread_self(), name);
  }
  return nullptr;
}

bool ThreadPool::Park(const std::shared_ptr<Worker>& worker) {
  {
    std::lock_guard lock(m_mutex);
    if (m_parked.size() >= m_limit) return false;
    worker->job = nullptr;
    m_parked.push_back(worker);
  }
  const std::chrono::milliseconds lifetime(m_lifetimeMs.load());
  bool given = worker->go.try_acquire_for(std::min(kKeepWaitSetFor, lifetime));
  if (!given) MessageQueue::DropKeptWaitSet();
  while (!given) {
    if (worker->go.try_acquire_for(lifetime)) break;
    std::unique_lock lock(m_mutex);
    // Taken off the list meanwhile: its release is on the way.
    if (worker->job != nullptr || worker->retire) {
      lock.unlock();
      worker->go.acquire();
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
  return !worker->retire;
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
  for (const auto& worker : surplus) worker->go.release();
}

void ThreadPool::SetParkedLifetime(std::chrono::milliseconds lifetime) { m_lifetimeMs = lifetime.count(); }

size_t ThreadPool::ParkedCount() {
  std::lock_guard lock(m_mutex);
  return m_parked.size();
}

}  // namespace platform
