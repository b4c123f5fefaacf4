#pragma once
// The message queue of one thread, with its thread timers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ThreadMessage.h"

namespace platform {

class MessageQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Appends a message; false once the queue is closed. Any thread.
  bool Post(const Message& message);

  // Waits for the next message (or a due timer) until the deadline; false when
  // the deadline passed or the queue was closed with nothing left. Owner only.
  bool Get(Message& out, Clock::time_point deadline = Clock::time_point::max());

  // Takes (or only looks at) the next queued message without waiting.
  bool Peek(Message& out, bool remove);

  // Starts a timer that posts kTimerMessage every `periodMs`; returns its
  // identifier (never 0). Owner only.
  uint32_t SetTimer(uint32_t periodMs);
  bool KillTimer(uint32_t id);

  // Refuses further posts and wakes a waiting owner. Queued messages stay
  // readable.
  void Close();
  bool IsClosed() const;
  size_t Size() const;

  // The queue of the calling thread, made on first use and registered under its
  // identifier until the thread ends.
  static std::shared_ptr<MessageQueue> Current();
  // The registered queue of a thread, or none.
  static std::shared_ptr<MessageQueue> Find(uint32_t threadId);
  // Registers a queue under an identifier before its thread runs, so that
  // messages posted during start-up are kept.
  static void Register(uint32_t threadId, std::shared_ptr<MessageQueue> queue);
  static void Unregister(uint32_t threadId);

 private:
  struct Timer {
    uint32_t id;
    std::chrono::milliseconds period;
    Clock::time_point next;
  };
  bool TakeDueTimer(Message& out, Clock::time_point now);  // m_mutex held
  Clock::time_point NextTimerDue() const;                  // m_mutex held

  mutable std::mutex m_mutex;  // guards everything below
  std::condition_variable m_wake;
  std::deque<Message> m_messages;
  std::vector<Timer> m_timers;
  uint32_t m_nextTimerId = 1;
  bool m_closed = false;
};

}  // namespace platform
