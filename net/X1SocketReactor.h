#pragma once
// The process-wide notification machinery of X1Socket, standing where the
// notification window stood. It keeps the thread table (handle -> owning
// thread) and the object table (handle -> X1Socket), the notification state
// of every enabled handle, and the notification thread that serves the
// waiting reads.
//
// Where events are taken: an enabled handle sits in the wait set of the
// thread that owns it (platform::MessageQueue), so its readiness becomes a
// message on that very thread with no other thread involved. Handles of
// objects (callbacks, On... handlers) sit in the set of the window thread (the
// thread that built the first X1Socket). A handle whose owner changes
// (RegisterThread, the waiting reads) moves between sets: armed, it is armed
// in the new set and a report the old set may already hold is dropped there;
// disarmed (its event delivered and not yet re-armed by a read), it is armed
// nowhere until that read. Nothing is lost or doubled.
//
// Event semantics (kept from the platform the sessions were written for):
// - read: reported once, then again only after the next Recv/RecvFrom of the
//   handle (each re-arms), so a session that reads part of the data is told
//   again and one that reads nothing is not flooded;
// - accept: re-armed by the next Accept;
// - write: reported once per EnableNotifications when the handle is writable;
// - close: reported once per handle, and only after all readable data has
//   been read when read events are wanted.
// Events for a handle owned by a thread arrive there as 0x402..0x405
// (wParam = handle, lParam = 0). Events for an object arrive on the window
// thread as 0x401, which that thread hands to X1Socket::DispatchWindowMessage.
// A handle whose owning thread ended while it was still armed is watched by
// the notification thread, and its next event unregisters it.
//
// Lock order: a queue's own lock is never held while a lock of this table is
// taken (waits hand readiness over without it); a lock of this table is never
// held while a message is posted, nor two of them at once.
//
// All members are safe from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/ThreadMessage.h"

class X1Socket;
class X1SocketNotifyThread;

class X1SocketReactor : public platform::MessageQueue::WatchHandler {
 public:
  // The reactor, started on the first call (the first X1Socket construction);
  // the calling thread becomes the window thread. Throws X1SocketException
  // (0, "X1Socket callback window creation failed") when it cannot start.
  // Never destroyed: session threads may outlive static destruction.
  static X1SocketReactor& Get();

  uint32_t WindowThreadId() const { return m_windowThreadId; }
  X1SocketNotifyThread& NotifyThread() { return *m_notifyThread; }

  // Routing tables. Registering with `socket` (Create, Attach) enters a new
  // handle and names the object it belongs to, so that Shutdown can tell a
  // handle from its reuse; without it RegisterThread only changes the owner
  // of a known handle (one closed meanwhile stays unknown).
  void RegisterObject(uint32_t handle, X1Socket* socket);
  // Replaces any earlier owner; 0 means the calling thread.
  void RegisterThread(uint32_t handle, uint32_t threadId = 0, X1Socket* socket = nullptr);
  // Removes the thread entry, or only when there was none the object entry.
  void Unregister(uint32_t handle);
  uint32_t LookupThread(uint32_t handle);
  X1Socket* LookupObject(uint32_t handle);
  // Drops every trace of the handle (routing and notification state); Close
  // calls it right before it releases the descriptor (which leaves its wait
  // set with it), so that a reused descriptor starts afresh.
  void Forget(uint32_t handle);
  // Shuts the handle's connection down both ways when it still belongs to
  // `socket` (not yet forgotten by its Close), so that a write or connect
  // blocked on it fails at once. Any thread.
  bool Shutdown(uint32_t handle, const X1Socket* socket);

  // Notification state. Select enables the events of `mask` (and reports the
  // write event again); Deselect cancels them; Rearm re-enables a handle whose
  // last event was delivered (Recv, Accept, Listen, Connect call it). Select
  // and Deselect return 0 or the errno of the failure (EBADF for a handle
  // that is not registered).
  int Select(uint32_t handle, uint32_t mask, bool stream);
  int Deselect(uint32_t handle);
  void Rearm(uint32_t handle);
  // Rearm after a read of a stream; `drained` when the read took less than it
  // asked for (the queue was empty then, so any later data is a new edge).
  void RearmRead(uint32_t handle, bool drained);
  // Re-arms the handle after `delayMs` on the window thread, if it is still
  // the registration it is now (a listener that paused its accepts). Call on
  // the window thread.
  void RearmLater(uint32_t handle, uint32_t delayMs);
  // The window thread's timer message: true when the timer was one of
  // RearmLater's (then consumed).
  bool HandleTimer(uint32_t timerId);
  // Keeps a connection error that a read took from the socket, for the close
  // notification to report.
  void KeepError(uint32_t handle, int error);
  // True once the close of the handle has been reported.
  bool CloseReported(uint32_t handle);

  // The window procedure for 0x401 (runs on the window thread).
  void HandleWindowMessage(const platform::Message& message);

  // platform::MessageQueue::WatchHandler
  void OnReady(platform::MessageQueue& queue, uint64_t data, uint32_t events,
               std::vector<platform::Message>& out) override;
  void OnQueueClosed(platform::MessageQueue& queue) override;

 private:
  struct Entry {
    uint32_t generation = 0;
    uint32_t thread = 0;
    std::shared_ptr<platform::MessageQueue> ownerQueue;  // the queue of `thread`, looked up once
    X1Socket* object = nullptr;
    const X1Socket* socket = nullptr;  // the object that registered the handle, for Shutdown
    bool stream = true;
    bool selected = false;
    uint32_t mask = 0;
    bool eof = false;            // peer gone: nothing more to arm for
    bool closeReported = false;  // sticky for the handle's life
    bool writeReported = false;
    // The wait set the handle is in, or none. A handle leaves its set when
    // it moves while disarmed; armedEvents 0 with a set means its report
    // fired (one-shot) and it waits for a re-arm.
    std::shared_ptr<platform::MessageQueue> set;
    // The epoll events last armed; 0 once they fired or before any arming.
    // Without a set: armed as soon as an owner is registered. A Select of
    // the same events again is skipped while they are armed. Rearm always
    // arms: its event may be on its way already.
    uint32_t armedEvents = 0;
    // A stream in its owner's set is registered edge-triggered, and disarmed
    // here rather than in the kernel: a read that emptied the queue re-arms
    // it without a call (RearmRead). `registered` is what the kernel holds;
    // `missed` what was reported while disarmed, and lasting conditions (the
    // peer's close, an error) that no later edge would report again: with
    // either set, re-arming asks the kernel, which reports what still holds.
    uint32_t registered = 0;
    uint32_t missed = 0;
    int keptError = 0;
  };
  struct Delivery {
    uint32_t event = 0;
    uint32_t error = 0;
  };

  // The table is split by handle, each part with its lock, so that the
  // threads that arm and take events of different handles rarely meet.
  struct Shard {
    std::mutex mutex;  // guards entries; the wait sets of its handles follow it
    std::unordered_map<uint32_t, Entry> entries;
  };
  static constexpr size_t kShards = 64;

  X1SocketReactor();
  Shard& ShardOf(uint32_t handle) { return m_shards[handle % kShards]; }
  Entry& EntryFor(Shard& shard, uint32_t handle);  // shard locked
  // The set the handle's events belong in now: its thread's, the window
  // thread's for an object, the notification thread's for an owner that has
  // ended, or none. Shard locked.
  const std::shared_ptr<platform::MessageQueue>& TargetSet(const Entry& entry);
  // Arms the handle's events in the set they belong in; 0 or the errno.
  // `drained`: see RearmRead.
  int ArmLocked(uint32_t handle, Entry& entry, bool again = true, bool drained = false);  // shard locked
  // `events` with the trigger mode of the set `target`: edge-triggered in the
  // set of the handle's own thread (streams), one-shot anywhere else.
  static uint32_t WithMode(const Entry& entry, const std::shared_ptr<platform::MessageQueue>& target,
                           uint32_t events);
  // Adds the handle to `target` armed with `events`, or to the notification
  // thread's set when `target` has begun to close. Shard locked.
  int WatchIn(const std::shared_ptr<platform::MessageQueue>& target, uint32_t handle, Entry& entry,
              uint32_t events);
  // Takes the handle out of its set. Shard locked.
  void LeaveSet(uint32_t handle, Entry& entry);
  // After a change of owner: an armed handle moves to its new set, a
  // disarmed one leaves its old set. Shard locked.
  void Relocate(uint32_t handle, Entry& entry);
  // Sends one event where the route says, from the thread of `queue`.
  // A failed post to an owner that has ended unregisters it and updates the
  // route for the events still to go.
  void Deliver(platform::MessageQueue& queue, uint32_t handle, uint32_t generation, const Delivery& delivery,
               uint32_t& thread, bool& object, std::vector<platform::Message>& out);

  const uint32_t m_windowThreadId;
  std::shared_ptr<platform::MessageQueue> m_windowQueue;
  std::unique_ptr<X1SocketNotifyThread> m_notifyThread;
  std::shared_ptr<platform::MessageQueue> m_notifyQueue;

  std::array<Shard, kShards> m_shards;

  // RearmLater's timers on the window thread: timer -> (handle, generation).
  // Window thread only.
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> m_delayedRearms;
  std::atomic<uint32_t> m_nextGeneration{1};
};
