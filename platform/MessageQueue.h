#pragma once
// The message queue of one thread, with its thread timers and the descriptors
// the thread watches.
//
// The owner waits in a wait set of its own (epoll): posted messages wake it
// through an eventfd, its timers are the wait's time-out, and descriptors
// watched in the set (the sockets the thread owns) wake it directly; the
// process's watch handler turns their readiness into messages on this very
// thread, so no other thread takes part in delivering them.
//
// Threads: Post, Close, the Watch calls and the static look-ups are safe from
// any thread; Get, SetTimer and KillTimer belong to the owner.
#include <atomic>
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

  // What a wait does with the readiness of a watched descriptor. One handler
  // serves the process (the socket layer installs it).
  class WatchHandler {
   public:
    virtual ~WatchHandler() = default;
    // Called on the owner's thread, without the queue's lock, for each
    // readiness report taken from the wait set; appends the messages it
    // becomes to `out` (they are queued behind what is already there).
    virtual void OnReady(MessageQueue& queue, uint64_t data, uint32_t events, std::vector<Message>& out) = 0;
    // The queue was closed (its thread ended); descriptors still watched in
    // its set must go elsewhere. Called by the thread that closed it, without
    // the queue's lock; WatchCount is exact under the caller's own lock.
    virtual void OnQueueClosed(MessageQueue& queue) = 0;
  };
  static void SetWatchHandler(WatchHandler* handler);

  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  ~MessageQueue();

  // The thread identifier the queue is registered under (0 before that).
  uint32_t OwnerId() const { return m_ownerId.load(std::memory_order_relaxed); }

  // Appends a message; false once the queue is closed. Any thread.
  bool Post(const Message& message);

  // Waits for the next message (or a due timer, or a watched descriptor's
  // readiness) until the deadline; false when the deadline passed or the
  // queue was closed with nothing left. Owner only.
  bool Get(Message& out, Clock::time_point deadline = Clock::time_point::max());

  // Takes (or only looks at) the next queued message without waiting.
  bool Peek(Message& out, bool remove);

  // Starts a timer that posts kTimerMessage every `periodMs`; returns its
  // identifier (never 0). Owner only.
  uint32_t SetTimer(uint32_t periodMs);
  bool KillTimer(uint32_t id);

  // Makes the wait set now, and with `wake` the eventfd that posts wake the
  // owner through, so that a long-lived thread holds its descriptors from
  // its start. Without it both are made when first needed. A wait set the
  // calling thread kept from its previous queue (ReleaseWait) is taken
  // instead of a new one. Owner only.
  void PrepareWait(bool wake);

  // Refuses further posts and wakes a waiting owner. Queued messages stay
  // readable. Descriptors still watched are handed to the watch handler.
  void Close();
  // The owner will wait no more (its thread has ended): the wait set and the
  // eventfd are closed now rather than with the last reference to the queue.
  // Call after Close. With `keepForThread` (the caller is the owner's thread
  // and goes on to serve another queue, as a pooled thread does) the emptied
  // wait set is kept for the thread's next PrepareWait rather than closed and
  // made again: a parked thread holds that one descriptor.
  void ReleaseWait(bool keepForThread = false);
  // Closes the wait set the calling thread kept, if any: a pooled thread
  // that found no new job soon parks without a descriptor.
  static void DropKeptWaitSet();
  bool IsClosed() const;
  // True once Close has begun; lock-free, for the socket layer's choice of a
  // set (see X1SocketReactor::WatchIn).
  bool Closing() const { return m_closing.load(); }
  size_t Size() const;

  // Descriptors in the wait set (epoll_ctl ADD, MOD, DEL with the given
  // events and data). Return 0 or the errno of the failure. Any thread; the
  // caller keeps one descriptor's calls in order.
  int Watch(int fd, uint32_t events, uint64_t data);
  int Rewatch(int fd, uint32_t events, uint64_t data);
  int Unwatch(int fd);
  // The descriptor is about to be closed, which takes it out of the set by
  // itself (the process holds no duplicate of it): counted out only.
  void UnwatchClosing() { --m_watchCount; }
  int WatchCount() const { return m_watchCount.load(); }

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
  // The epoll set, made on first use; -1 when the process is out of
  // descriptors (the owner then waits on m_wake alone) or after ReleaseWait.
  int WaitSet();
  // Wakes an owner asleep in its wait set. m_mutex held.
  void WakeLocked();
  // Makes the eventfd if there is none; false when it cannot. m_mutex held.
  bool MakeWakeLocked();

  mutable std::mutex m_mutex;  // guards everything below but the atomics
  std::condition_variable m_wake;  // the wait when no wait set could be made
  std::deque<Message> m_messages;
  std::vector<Timer> m_timers;
  uint32_t m_nextTimerId = 1;
  bool m_closed = false;
  // The owner is (about to be) asleep in epoll_wait and nobody has woken it.
  bool m_sleeping = false;
  // An eventfd in the wait set, made by the first post that has to wake the
  // owner: a thread nobody posts to while it sleeps (an idle session) never
  // spends a descriptor on it.
  int m_wakeFd = -1;
  // Making the eventfd failed: the owner's sleeps are kept short until a
  // later post manages to make one.
  bool m_wakeFailed = false;
  std::atomic<int> m_epoll{-1};
  std::atomic<int> m_watchCount{0};
  std::atomic<bool> m_closing{false};
  std::atomic<uint32_t> m_ownerId{0};
  std::vector<Message> m_harvest;  // owner only: readiness turned into messages
};

}  // namespace platform
