#include "net/X1SocketReactor.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/SocketErrors.h"
#include "net/X1Socket.h"
#include "net/X1SocketNotifyThread.h"
#include "platform/MessageQueue.h"

namespace {
uint32_t MessageForEvent(uint32_t event) {
  switch (event) {
    case X1Socket::kEventRead:
      return X1Socket::kMsgRead;
    case X1Socket::kEventWrite:
      return X1Socket::kMsgWrite;
    case X1Socket::kEventAccept:
      return X1Socket::kMsgAccept;
    case X1Socket::kEventClose:
      return X1Socket::kMsgClose;
    default:
      return 0;
  }
}
// True while the stream socket reports a hang-up (neither listening nor
// connected).
bool HungUp(int fd) {
  pollfd entry{fd, 0, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}
}  // namespace

X1SocketReactor& X1SocketReactor::Get() {
  static X1SocketReactor* reactor = new X1SocketReactor;
  return *reactor;
}

X1SocketReactor::X1SocketReactor()
    : m_windowThreadId(platform::GetCurrentThreadId()), m_windowQueue(platform::MessageQueue::Current()) {
  auto notifyThread = std::make_unique<X1SocketNotifyThread>();
  // The thread is running before the first socket exists, so that no
  // waiting read can find it still starting.
  if (!notifyThread->CreateThread() || notifyThread->started.Wait(10000) != platform::kWaitObject0) {
    throw X1SocketException(0, "X1Socket callback window creation failed");
  }
  m_notifyQueue = platform::MessageQueue::Find(notifyThread->ThreadId());
  m_notifyThread = std::move(notifyThread);
  platform::MessageQueue::SetWatchHandler(this);
  // Relays write with splice, which unlike send cannot be told not to raise
  // SIGPIPE when the peer has gone; the failure is reported as EPIPE all the
  // same. A handler someone installed is left alone.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

X1SocketReactor::Entry& X1SocketReactor::EntryFor(Shard& shard, uint32_t handle) {
  auto [it, added] = shard.entries.try_emplace(handle);
  if (added) it->second.generation = m_nextGeneration.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

const std::shared_ptr<platform::MessageQueue>& X1SocketReactor::TargetSet(const Entry& entry) {
  static const std::shared_ptr<platform::MessageQueue> none;
  if (entry.thread != 0) {
    if (entry.ownerQueue && !entry.ownerQueue->Closing()) return entry.ownerQueue;
    // The owner has ended: the notification thread watches the handle, and
    // the failed post of its next event unregisters it.
    return m_notifyQueue;
  }
  if (entry.object != nullptr) return m_windowQueue;
  return none;
}

int X1SocketReactor::WatchIn(const std::shared_ptr<platform::MessageQueue>& target, uint32_t handle, Entry& entry,
                             uint32_t events) {
  const uint64_t data = (uint64_t{entry.generation} << 32) | handle;
  std::shared_ptr<platform::MessageQueue> set = target;
  for (;;) {
    events = WithMode(entry, set, events);
    const int error = set->Watch(static_cast<int>(handle), events, data);
    if (error != 0) return error;
    entry.set = set;
    entry.armedEvents = events;
    entry.registered = events;
    entry.missed = 0;
    // The queue's close marks it closing before it counts what is watched
    // there, and this watch counted itself before looking: one of the two
    // sees the other, so no handle is left in the set of an ended thread.
    if (!set->Closing()) return 0;
    set->Unwatch(static_cast<int>(handle));
    entry.set.reset();
    entry.armedEvents = 0;
    entry.registered = 0;
    set = m_notifyQueue;
  }
}

void X1SocketReactor::LeaveSet(uint32_t handle, Entry& entry) {
  if (entry.set) {
    entry.set->Unwatch(static_cast<int>(handle));
    entry.set.reset();
  }
  entry.armedEvents = 0;
  entry.registered = 0;
  entry.missed = 0;
}

uint32_t X1SocketReactor::WithMode(const Entry& entry, const std::shared_ptr<platform::MessageQueue>& target,
                                   uint32_t events) {
  events &= ~static_cast<uint32_t>(EPOLLONESHOT | EPOLLET);
  const bool own = entry.stream && entry.thread != 0 && target && target == entry.ownerQueue;
  return events | (own ? static_cast<uint32_t>(EPOLLET) : static_cast<uint32_t>(EPOLLONESHOT));
}

void X1SocketReactor::Relocate(uint32_t handle, Entry& entry) {
  const std::shared_ptr<platform::MessageQueue>& target = TargetSet(entry);
  if (target == entry.set) return;
  // Armed (or its report still on the old thread's way, which that thread
  // drops): armed again in the new set, where a readiness that still holds
  // is reported at once. Disarmed: armed nowhere until the next read.
  const uint32_t armed = entry.armedEvents;
  LeaveSet(handle, entry);
  if (armed == 0) return;
  if (!target) {
    entry.armedEvents = armed;  // wanted, for the owner still to come
    return;
  }
  WatchIn(target, handle, entry, armed);
}

void X1SocketReactor::RegisterObject(uint32_t handle, X1Socket* socket) {
  if (handle == X1Socket::kInvalidSocket) return;
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  Entry& entry = EntryFor(shard, handle);
  entry.object = socket;
  entry.socket = socket;
  Relocate(handle, entry);
}

void X1SocketReactor::RegisterThread(uint32_t handle, uint32_t threadId, X1Socket* socket) {
  if (handle == X1Socket::kInvalidSocket) return;
  if (threadId == 0) threadId = platform::GetCurrentThreadId();
  // Looked up before the shard is locked: the registry has a lock of its own.
  std::shared_ptr<platform::MessageQueue> owner = platform::MessageQueue::Find(threadId);
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  Entry* entry = nullptr;
  if (socket != nullptr) {
    entry = &EntryFor(shard, handle);
    entry->socket = socket;
  } else {
    // A change of owner. A handle that is not known any more was closed
    // meanwhile (by another thread); an entry made for it now would hand its
    // stale state to the next socket given the number.
    auto it = shard.entries.find(handle);
    if (it == shard.entries.end()) return;
    entry = &it->second;
  }
  entry->thread = threadId;
  entry->ownerQueue = std::move(owner);
  Relocate(handle, *entry);
}

void X1SocketReactor::Unregister(uint32_t handle) {
  if (handle == X1Socket::kInvalidSocket) return;
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end()) return;
  if (it->second.thread != 0) {
    it->second.thread = 0;
    it->second.ownerQueue.reset();
  } else {
    it->second.object = nullptr;
  }
  Relocate(handle, it->second);
}

uint32_t X1SocketReactor::LookupThread(uint32_t handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  return it == shard.entries.end() ? 0 : it->second.thread;
}

X1Socket* X1SocketReactor::LookupObject(uint32_t handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  return it == shard.entries.end() ? nullptr : it->second.object;
}

void X1SocketReactor::Forget(uint32_t handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end()) return;
  // The close that follows takes the descriptor out of its set: every
  // socket is made close-on-exec and never duplicated.
  if (it->second.set) it->second.set->UnwatchClosing();
  shard.entries.erase(it);
}

bool X1SocketReactor::Shutdown(uint32_t handle, const X1Socket* socket) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  // Forgotten: its Close has begun, and the number may be another's by now.
  if (it == shard.entries.end() || it->second.socket != socket) return false;
  return shutdown(static_cast<int>(handle), SHUT_RDWR) == 0;
}

int X1SocketReactor::ArmLocked(uint32_t handle, Entry& entry, bool again, bool drained) {
  if (!entry.selected || entry.eof) return 0;
  uint32_t events = EPOLLONESHOT;
  if (entry.mask & (X1Socket::kEventRead | X1Socket::kEventAccept)) events |= EPOLLIN;
  if (entry.stream && (entry.mask & (X1Socket::kEventRead | X1Socket::kEventClose))) events |= EPOLLRDHUP;
  if ((entry.mask & X1Socket::kEventWrite) && !entry.writeReported) events |= EPOLLOUT;
  const std::shared_ptr<platform::MessageQueue>& target = TargetSet(entry);
  if (target != entry.set) {
    LeaveSet(handle, entry);
    if (!target) {
      entry.armedEvents = events;  // nobody to tell yet: armed once an owner is registered
      return 0;
    }
    return WatchIn(target, handle, entry, events);
  }
  events = WithMode(entry, target, events);
  if (!again && entry.armedEvents == events) return 0;
  // Edge-triggered, emptied by the read, nothing reported meanwhile: every
  // readiness from here on is a new edge, reported to this registration.
  if ((events & EPOLLET) && drained && entry.missed == 0 && entry.registered == events) {
    entry.armedEvents = events;
    return 0;
  }
  const uint64_t data = (uint64_t{entry.generation} << 32) | handle;
  const int error = entry.set->Rewatch(static_cast<int>(handle), events, data);
  if (error == 0) {
    entry.armedEvents = events;
    entry.registered = events;
    entry.missed = 0;
  }
  return error;
}

int X1SocketReactor::Select(uint32_t handle, uint32_t mask, bool stream) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  // Every open handle was registered by its Create or Attach; one that is
  // not known was closed by another thread.
  if (it == shard.entries.end()) return EBADF;
  Entry& entry = it->second;
  const bool wasSelected = entry.selected;
  entry.selected = true;
  entry.mask = mask;
  entry.stream = stream;
  entry.eof = false;  // looked at afresh; a close already reported stays reported
  entry.writeReported = false;
  // Added armed in one call; a bad handle is refused here with its error.
  const int error = ArmLocked(handle, entry, !wasSelected || !entry.set);
  if (error != 0 && !entry.set) entry.selected = false;
  return error;
}

int X1SocketReactor::Deselect(uint32_t handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end()) return 0;
  it->second.selected = false;
  it->second.armedEvents = 0;
  it->second.registered = 0;
  it->second.missed = 0;
  if (!it->second.set) return 0;
  const int error = it->second.set->Unwatch(static_cast<int>(handle));
  it->second.set.reset();
  return error;
}

void X1SocketReactor::Rearm(uint32_t handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it != shard.entries.end()) ArmLocked(handle, it->second);
}

void X1SocketReactor::RearmRead(uint32_t handle, bool drained) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it != shard.entries.end()) ArmLocked(handle, it->second, true, drained);
}

void X1SocketReactor::RearmLater(uint32_t handle, uint32_t delayMs) {
  uint32_t generation = 0;
  {
    Shard& shard = ShardOf(handle);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(handle);
    if (it == shard.entries.end()) return;
    generation = it->second.generation;
  }
  const std::shared_ptr<platform::MessageQueue> queue = platform::MessageQueue::Current();
  if (!queue || queue != m_windowQueue) {
    // Only the window thread's loop hands timers back here; elsewhere the
    // handle is armed at once rather than never.
    Rearm(handle);
    return;
  }
  m_delayedRearms[queue->SetTimer(delayMs)] = {handle, generation};
}

bool X1SocketReactor::HandleTimer(uint32_t timerId) {
  const auto delayed = m_delayedRearms.find(timerId);
  if (delayed == m_delayedRearms.end()) return false;
  const auto [handle, generation] = delayed->second;
  m_delayedRearms.erase(delayed);
  if (m_windowQueue) m_windowQueue->KillTimer(timerId);
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  // A handle closed meanwhile (and maybe reused) is left alone.
  if (it != shard.entries.end() && it->second.generation == generation) ArmLocked(handle, it->second);
  return true;
}

void X1SocketReactor::KeepError(uint32_t handle, int error) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it != shard.entries.end()) it->second.keptError = error;
}

bool X1SocketReactor::CloseReported(uint32_t handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(handle);
  return it != shard.entries.end() && it->second.closeReported;
}

void X1SocketReactor::OnReady(platform::MessageQueue& queue, uint64_t data, uint32_t events,
                              std::vector<platform::Message>& out) {
  const auto handle = static_cast<uint32_t>(data);
  const auto generation = static_cast<uint32_t>(data >> 32);
  const int fd = static_cast<int>(handle);
  Delivery deliveries[2];
  int count = 0;
  uint32_t thread = 0;
  bool object = false;
  {
    Shard& shard = ShardOf(handle);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(handle);
    // A stale report: of a descriptor that was closed (and maybe reused), of
    // a handle that has moved to another thread's set, or of a registration
    // that was not armed.
    if (it == shard.entries.end() || it->second.generation != generation || !it->second.selected) return;
    Entry& entry = it->second;
    if (entry.set.get() != &queue) return;
    const bool edge = (entry.registered & EPOLLET) != 0;
    if (entry.armedEvents == 0) {
      // Disarmed: kept for the re-arm, which then asks the kernel again.
      if (edge) entry.missed |= events;
      return;
    }
    entry.armedEvents = 0;  // one-shot: the registration is disarmed now
    // Reported once as an edge, these still hold: the next arming asks.
    if (edge) entry.missed |= events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    bool rearm = true;
    if (entry.stream && (events & (EPOLLRDHUP | EPOLLERR))) {
      int available = 0;
      if (ioctl(fd, FIONREAD, &available) != 0) available = 0;
      if ((entry.mask & X1Socket::kEventRead) && available > 0) {
        // Close comes after the data: the Recv that empties the queue re-arms.
        deliveries[count++] = {X1Socket::kEventRead, 0};
      } else {
        entry.eof = true;
        // A connection error shows as EPOLLERR while it is pending; a peer
        // that only closed has none to ask for.
        int error = 0;
        if (events & EPOLLERR) {
          socklen_t length = sizeof error;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if (error == 0) error = entry.keptError;
        if (!entry.closeReported && (entry.mask & X1Socket::kEventClose)) {
          entry.closeReported = true;
          deliveries[count++] = {X1Socket::kEventClose,
                                 error ? static_cast<uint32_t>(net::SocketErrorFromErrno(error)) : 0};
        }
      }
      rearm = false;
    } else if (entry.stream && (events & EPOLLHUP)) {
      // Hang-up without a peer: a socket not yet listening or connected.
      // Listen and Connect re-arm it. The report may predate a Listen or
      // Connect on another thread that re-armed the handle before this lock
      // was taken (a listener made on a session thread while the window
      // thread waited): then the socket is hung up no longer, and the
      // registration is armed again rather than left disarmed for good.
      rearm = !HungUp(fd);
    } else {
      if (events & EPOLLERR) {
        // A datagram error (an ICMP report); clear it and go on.
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
      if (events & EPOLLOUT) {
        entry.writeReported = true;
        deliveries[count++] = {X1Socket::kEventWrite, 0};
      }
      if (events & EPOLLIN) {
        deliveries[count++] = {(entry.mask & X1Socket::kEventAccept) ? X1Socket::kEventAccept
                                                                       : X1Socket::kEventRead,
                               0};
        rearm = false;  // until the next Recv or Accept
      }
    }
    if (rearm) ArmLocked(handle, entry);
    thread = entry.thread;
    object = entry.object != nullptr;
  }
  for (int i = 0; i < count; ++i) Deliver(queue, handle, generation, deliveries[i], thread, object, out);
}

void X1SocketReactor::Deliver(platform::MessageQueue& queue, uint32_t handle, uint32_t generation,
                              const Delivery& delivery, uint32_t& thread, bool& object,
                              std::vector<platform::Message>& out) {
  if (thread != 0) {
    const uint32_t code = MessageForEvent(delivery.event);
    // The usual case: the owner took its own event and keeps it.
    if (thread == queue.OwnerId()) {
      out.push_back(platform::Message{code, handle, 0});
      return;
    }
    if (!platform::PostThreadMessage(thread, code, handle, 0)) {
      Shard& shard = ShardOf(handle);
      std::lock_guard lock(shard.mutex);
      auto it = shard.entries.find(handle);
      const bool current = it != shard.entries.end() && it->second.generation == generation;
      // The owner has ended: it will never read or close the handle.
      if (current && it->second.thread == thread) {
        it->second.thread = 0;
        it->second.ownerQueue.reset();
        Relocate(handle, it->second);
      }
      thread = current ? it->second.thread : 0;
      object = current && it->second.object != nullptr;
    }
  } else if (object) {
    const uint64_t lParam = (uint64_t{generation} << 32) | (uint64_t{delivery.error} << 16) | delivery.event;
    const platform::Message message{X1Socket::kMsgSocketEvent, handle, lParam};
    if (queue.OwnerId() == m_windowThreadId) {
      out.push_back(message);
    } else {
      platform::PostThreadMessage(m_windowThreadId, message.code, message.wParam, message.lParam);
    }
  }
}

void X1SocketReactor::OnQueueClosed(platform::MessageQueue& queue) {
  // The queue is marked closing already, so no handle is added to its set
  // from here on (WatchIn); those still there move, shard by shard. A session
  // closes its sockets before its queue: nothing to walk.
  if (queue.WatchCount() == 0) return;
  for (Shard& shard : m_shards) {
    std::lock_guard lock(shard.mutex);
    for (auto& [handle, entry] : shard.entries) {
      if (entry.set.get() == &queue) Relocate(handle, entry);
    }
  }
}

void X1SocketReactor::HandleWindowMessage(const platform::Message& message) {
  if (message.wParam == 0 && message.lParam == 0) return;
  const auto handle = static_cast<uint32_t>(message.wParam);
  const auto event = static_cast<uint32_t>(message.lParam & 0xFFFF);
  const auto generation = static_cast<uint32_t>(message.lParam >> 32);
  try {
    uint32_t thread = 0;
    X1Socket* socket = nullptr;
    {
      Shard& shard = ShardOf(handle);
      std::lock_guard lock(shard.mutex);
      auto it = shard.entries.find(handle);
      if (it == shard.entries.end()) return;
      // Events queued for a descriptor that has since been closed and reused.
      if (generation != 0 && it->second.generation != generation) return;
      thread = it->second.thread;
      socket = it->second.object;
    }
    if (thread != 0) {
      const uint32_t code = MessageForEvent(event);
      if (code != 0 && !platform::PostThreadMessage(thread, code, handle, 0)) Unregister(handle);
      return;
    }
    if (socket == nullptr) return;
    if (socket->m_hSocket == X1Socket::kInvalidSocket) {
      Unregister(handle);
    } else if (socket->m_callback != nullptr) {
      socket->m_callback(socket->m_callbackData, socket, event);
    } else {
      switch (event) {
        case X1Socket::kEventAccept:
          socket->OnAccept();
          break;
        case X1Socket::kEventRead:
          socket->OnReceive();
          break;
        case X1Socket::kEventWrite:
          socket->OnSend();
          break;
        case X1Socket::kEventClose:
          socket->OnClose();
          break;
        default:
          break;
      }
    }
  } catch (...) {
    // Nothing a handler throws may end the window thread's loop.
  }
}
