#include "platform/MessageQueue.h"

#include <algorithm>
#include <unordered_map>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;  // guards queues
  std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may outlive static destruction
  return *registry;
}

// Owns the queue of a thread that the platform did not start; unregisters it
// when that thread ends.
struct CurrentQueueHolder {
  std::shared_ptr<MessageQueue> queue;
  uint32_t id = 0;
  ~CurrentQueueHolder() {
    if (queue) {
      queue->Close();
      MessageQueue::Unregister(id);
    }
  }
};
thread_local CurrentQueueHolder t_current;

}  // namespace

bool MessageQueue::Post(const Message& message) {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_messages.push_back(message);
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
    const auto wakeAt = std::min(deadline, NextTimerDue());
    if (now >= deadline) return false;
    if (wakeAt == Clock::time_point::max()) {
      m_wake.wait(lock);
    } else {
      m_wake.wait_until(lock, wakeAt);
    }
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
  m_wake.notify_one();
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
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_timers.clear();
  }
  m_wake.notify_all();
}

bool MessageQueue::IsClosed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

size_t MessageQueue::Size() const {
  std::lock_guard lock(m_mutex);
  return m_messages.size();
}

std::shared_ptr<MessageQueue> MessageQueue::Current() {
  if (!t_current.queue) {
    const uint32_t id = GetCurrentThreadId();
    auto existing = Find(id);
    if (existing) return existing;  // a platform thread: its Thread owns the queue
    t_current.queue = std::make_shared<MessageQueue>();
    t_current.id = id;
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
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.queues[threadId] = std::move(queue);
}

void MessageQueue::Unregister(uint32_t threadId) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.queues.erase(threadId);
}

}  // namespace platform
