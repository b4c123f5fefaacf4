#include "platform/MessageQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

namespace platform {
namespace {

// The wait set's data for the eventfd; watched descriptors carry the
// handler's own data, which never has all bits set.
constexpr uint64_t kWakeToken = ~uint64_t{0};
constexpr int kReadyBatch = 64;
// How long the owner sleeps at most while no eventfd could be made for it.
constexpr int kFallbackSleepMs = 100;
// m_epoll after ReleaseWait: no set is made any more.
constexpr int kReleased = -2;

struct Registry {
  std::mutex mutex;  // guards queues
  std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may outlive static destruction
  return *registry;
}

std::atomic<MessageQueue::WatchHandler*> g_watchHandler{nullptr};

// Owns the queue of a thread that the platform did not start; unregisters it
// when that thread ends.
struct CurrentQueueHolder {
  std::shared_ptr<MessageQueue> queue;
  uint32_t id = 0;
  ~CurrentQueueHolder() {
    if (queue) {
      queue->Close();
      queue->ReleaseWait();
      MessageQueue::Unregister(id);
    }
  }
};
thread_local CurrentQueueHolder t_current;

// The empty wait set a pooled thread kept from the queue it served last;
// closed when the thread ends.
struct KeptWaitSet {
  int epoll = -1;
  ~KeptWaitSet() {
    if (epoll >= 0) close(epoll);
  }
};
thread_local KeptWaitSet t_kept;

int TimeoutMs(MessageQueue::Clock::time_point now, MessageQueue::Clock::time_point until) {
  if (until == MessageQueue::Clock::time_point::max()) return -1;
  // Rounded up, so that a wait never ends just before its timer is due and
  // spins.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

}  // namespace

void MessageQueue::SetWatchHandler(WatchHandler* handler) { g_watchHandler = handler; }

MessageQueue::~MessageQueue() {
  if (m_wakeFd >= 0) close(m_wakeFd);
  const int epoll = m_epoll.load();
  if (epoll >= 0) close(epoll);
}

int MessageQueue::WaitSet() {
  int epoll = m_epoll.load(std::memory_order_acquire);
  if (epoll >= 0) return epoll;
  if (epoll == kReleased) return -1;
  // Made by whichever thread needs it first (the owner before its first
  // sleep, or a thread handing it a socket); a loser of the race closes its
  // own.
  const int made = epoll_create1(EPOLL_CLOEXEC);
  if (made < 0) return -1;
  int expected = -1;
  if (m_epoll.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  close(made);
  return expected >= 0 ? expected : -1;
}

void MessageQueue::PrepareWait(bool wake) {
  if (t_kept.epoll >= 0) {
    int expected = -1;
    // Another thread may have given the queue a set first; the kept one
    // goes then.
    if (!m_epoll.compare_exchange_strong(expected, t_kept.epoll, std::memory_order_acq_rel)) close(t_kept.epoll);
    t_kept.epoll = -1;
  }
  WaitSet();
  if (!wake) return;
  std::lock_guard lock(m_mutex);
  MakeWakeLocked();
}

bool MessageQueue::MakeWakeLocked() {
  if (m_wakeFd >= 0) return true;
  const int epoll = m_epoll.load(std::memory_order_acquire);
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (fd < 0 || epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (fd >= 0) close(fd);
    m_wakeFailed = true;
    return false;
  }
  m_wakeFd = fd;
  m_wakeFailed = false;
  return true;
}

void MessageQueue::WakeLocked() {
  m_sleeping = false;
  if (!MakeWakeLocked()) return;
  const uint64_t one = 1;
  // A full counter (never reached: the owner drains it) or EAGAIN both mean
  // the owner will wake anyway.
  [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
}

bool MessageQueue::Post(const Message& message) {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_messages.push_back(message);
    if (m_sleeping) WakeLocked();
  }
  m_wake.notify_one();
  return true;
}

bool MessageQueue::TakeDueTimer(Message& out, Clock::time_point now) {
  for (auto& timer : m_timers) {
    if (timer.next <= now) {
      // A late timer fires once, not once per missed period.
      timer.next = now + timer.period;
      out = Message{kTimerMessage, timer.id, 0};
      return true;
    }
  }
  return false;
}

MessageQueue::Clock::time_point MessageQueue::NextTimerDue() const {
  auto due = Clock::time_point::max();
  for (const auto& timer : m_timers) due = std::min(due, timer.next);
  return due;
}

bool MessageQueue::Get(Message& out, Clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (!m_messages.empty()) {
      out = m_messages.front();
      m_messages.pop_front();
      return true;
    }
    const auto now = Clock::now();
    if (TakeDueTimer(out, now)) return true;
    if (m_closed) return false;
    if (now >= deadline) return false;
    const auto wakeAt = std::min(deadline, NextTimerDue());
    const int epoll = WaitSet();
    if (epoll < 0) {
      // Out of descriptors: posts still wake the owner, sockets cannot be
      // watched anyway.
      if (wakeAt == Clock::time_point::max()) {
        m_wake.wait(lock);
      } else {
        m_wake.wait_until(lock, wakeAt);
      }
      continue;
    }
    int timeout = TimeoutMs(now, wakeAt);
    if (m_wakeFailed && (timeout < 0 || timeout > kFallbackSleepMs)) timeout = kFallbackSleepMs;
    m_sleeping = true;
    lock.unlock();

    epoll_event ready[kReadyBatch];
    const int count = epoll_wait(epoll, ready, kReadyBatch, timeout);
    bool woken = false;
    m_harvest.clear();
    WatchHandler* handler = g_watchHandler.load();
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.u64 == kWakeToken) {
        woken = true;
      } else if (handler != nullptr) {
        handler->OnReady(*this, ready[i].data.u64, ready[i].events, m_harvest);
      }
    }

    lock.lock();
    m_sleeping = false;
    if (woken) {
      uint64_t counter = 0;
      [[maybe_unused]] const ssize_t got = read(m_wakeFd, &counter, sizeof counter);
    }
    for (const Message& message : m_harvest) m_messages.push_back(message);
  }
}

bool MessageQueue::Peek(Message& out, bool remove) {
  std::lock_guard lock(m_mutex);
  if (m_messages.empty()) return false;
  out = m_messages.front();
  if (remove) m_messages.pop_front();
  return true;
}

uint32_t MessageQueue::SetTimer(uint32_t periodMs) {
  std::lock_guard lock(m_mutex);
  const auto period = std::chrono::milliseconds(std::max<uint32_t>(periodMs, 1));
  const uint32_t id = m_nextTimerId++;
  m_timers.push_back(Timer{id, period, Clock::now() + period});
  return id;
}

bool MessageQueue::KillTimer(uint32_t id) {
  std::lock_guard lock(m_mutex);
  auto it = std::find_if(m_timers.begin(), m_timers.end(), [id](const Timer& t) { return t.id == id; });
  if (it == m_timers.end()) return false;
  m_timers.erase(it);
  return true;
}

void MessageQueue::Close() {
  // Marked before the watch handler counts what is watched here; see
  // X1SocketReactor::WatchIn for the other half.
  m_closing = true;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_timers.clear();
    if (m_sleeping) WakeLocked();
  }
  m_wake.notify_all();
  if (WatchHandler* handler = g_watchHandler.load()) handler->OnQueueClosed(*this);
}

void MessageQueue::ReleaseWait(bool keepForThread) {
  std::lock_guard lock(m_mutex);
  // Closing the eventfd takes it out of the set.
  if (m_wakeFd >= 0) close(m_wakeFd);
  m_wakeFd = -1;
  m_wakeFailed = false;
  const int epoll = m_epoll.exchange(kReleased);
  if (epoll < 0) return;
  // Every socket watched here was closed, which took it out of the set too,
  // or moved on: the set is empty.
  if (keepForThread && m_watchCount.load() == 0 && t_kept.epoll < 0) {
    t_kept.epoll = epoll;
  } else {
    close(epoll);
  }
}

void MessageQueue::DropKeptWaitSet() {
  if (t_kept.epoll >= 0) close(t_kept.epoll);
  t_kept.epoll = -1;
}

bool MessageQueue::IsClosed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

size_t MessageQueue::Size() const {
  std::lock_guard lock(m_mutex);
  return m_messages.size();
}

int MessageQueue::Watch(int fd, uint32_t events, uint64_t data) {
  const int epoll = WaitSet();
  if (epoll < 0) return errno;
  epoll_event event{};
  event.events = events;
  event.data.u64 = data;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  ++m_watchCount;
  return 0;
}

int MessageQueue::Rewatch(int fd, uint32_t events, uint64_t data) {
  const int epoll = m_epoll.load(std::memory_order_acquire);
  if (epoll < 0) return EBADF;
  epoll_event event{};
  event.events = events;
  event.data.u64 = data;
  return epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

int MessageQueue::Unwatch(int fd) {
  const int epoll = m_epoll.load(std::memory_order_acquire);
  if (epoll < 0) return EBADF;
  // Counted out even when the kernel no longer had it: the caller tracked it
  // as watched here.
  --m_watchCount;
  return epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno;
}

std::shared_ptr<MessageQueue> MessageQueue::Current() {
  if (!t_current.queue) {
    const uint32_t id = GetCurrentThreadId();
    auto existing = Find(id);
    if (existing) return existing;  // a platform thread: its Thread owns the queue
    t_current.queue = std::make_shared<MessageQueue>();
    t_current.id = id;
    t_current.queue->PrepareWait(true);
    Register(id, t_current.queue);
  }
  return t_current.queue;
}

std::shared_ptr<MessageQueue> MessageQueue::Find(uint32_t threadId) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.queues.find(threadId);
  return it == registry.queues.end() ? nullptr : it->second;
}

void MessageQueue::Register(uint32_t threadId, std::shared_ptr<MessageQueue> queue) {
  queue->m_ownerId.store(threadId, std::memory_order_relaxed);
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.queues[threadId] = std::move(queue);
}

void MessageQueue::Unregister(uint32_t threadId) {
  std::shared_ptr<MessageQueue> gone;
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.queues.find(threadId);
  if (it == registry.queues.end()) return;
  // Released after the registry's lock: the last reference closes the
  // queue's descriptors.
  gone = std::move(it->second);
  registry.queues.erase(it);
}

}  // namespace platform
