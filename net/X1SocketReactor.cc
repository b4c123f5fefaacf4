#include "net/X1SocketReactor.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
}  // namespace

X1SocketReactor& X1SocketReactor::Get() {
  static X1SocketReactor* reactor = new X1SocketReactor;
  return *reactor;
}

X1SocketReactor::X1SocketReactor() : m_windowThreadId(platform::GetCurrentThreadId()) {
  // The window thread needs a queue before the first event is posted to it.
  platform::MessageQueue::Current();
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  auto notifyThread = std::make_unique<X1SocketNotifyThread>();
  // The thread is running before the first socket exists, so that no
  // waiting read can find it still starting.
  if (m_epoll < 0 || !notifyThread->CreateThread() ||
      notifyThread->started.Wait(10000) != platform::kWaitObject0) {
    if (m_epoll >= 0) close(m_epoll);
    throw X1SocketException(0, "X1Socket callback window creation failed");
  }
  m_notifyThread = std::move(notifyThread);
  std::thread([this] { Loop(); }).detach();
}

X1SocketReactor::Entry& X1SocketReactor::EntryFor(uint32_t handle) {
  auto [it, added] = m_entries.try_emplace(handle);
  if (added) it->second.generation = m_nextGeneration++;
  return it->second;
}

void X1SocketReactor::RegisterObject(uint32_t handle, X1Socket* socket) {
  if (handle == X1Socket::kInvalidSocket) return;
  std::lock_guard lock(m_mutex);
  EntryFor(handle).object = socket;
}

void X1SocketReactor::RegisterThread(uint32_t handle, uint32_t threadId) {
  if (handle == X1Socket::kInvalidSocket) return;
  if (threadId == 0) threadId = platform::GetCurrentThreadId();
  std::lock_guard lock(m_mutex);
  EntryFor(handle).thread = threadId;
}

void X1SocketReactor::Unregister(uint32_t handle) {
  if (handle == X1Socket::kInvalidSocket) return;
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) return;
  if (it->second.thread != 0) {
    it->second.thread = 0;
  } else {
    it->second.object = nullptr;
  }
}

uint32_t X1SocketReactor::LookupThread(uint32_t handle) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  return it == m_entries.end() ? 0 : it->second.thread;
}

X1Socket* X1SocketReactor::LookupObject(uint32_t handle) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  return it == m_entries.end() ? nullptr : it->second.object;
}

void X1SocketReactor::Forget(uint32_t handle) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) return;
  if (it->second.inEpoll) epoll_ctl(m_epoll, EPOLL_CTL_DEL, static_cast<int>(handle), nullptr);
  m_entries.erase(it);
}

void X1SocketReactor::ArmLocked(uint32_t handle, Entry& entry, bool again) {
  if (!entry.selected || entry.eof) return;
  epoll_event event{};
  event.events = EPOLLONESHOT;
  if (entry.mask & (X1Socket::kEventRead | X1Socket::kEventAccept)) event.events |= EPOLLIN;
  if (entry.stream && (entry.mask & (X1Socket::kEventRead | X1Socket::kEventClose))) event.events |= EPOLLRDHUP;
  if ((entry.mask & X1Socket::kEventWrite) && !entry.writeReported) event.events |= EPOLLOUT;
  event.data.u64 = (uint64_t{entry.generation} << 32) | handle;
  const int fd = static_cast<int>(handle);
  if (entry.inEpoll) {
    if (!again && entry.armedEvents == event.events) return;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0) entry.armedEvents = event.events;
  } else if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0) {
    entry.inEpoll = true;
    entry.armedEvents = event.events;
  }
}

int X1SocketReactor::Select(uint32_t handle, uint32_t mask, bool stream) {
  std::lock_guard lock(m_mutex);
  Entry& entry = EntryFor(handle);
  entry.selected = true;
  entry.mask = mask;
  entry.stream = stream;
  entry.eof = false;  // looked at afresh; a close already reported stays reported
  entry.writeReported = false;
  if (!entry.inEpoll) {
    // Added armed in one call; a bad handle is refused here with its error.
    ArmLocked(handle, entry);
    if (!entry.inEpoll) {
      entry.selected = false;
      return errno;
    }
    return 0;
  }
  ArmLocked(handle, entry, false);
  return 0;
}

int X1SocketReactor::Deselect(uint32_t handle) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  if (it == m_entries.end()) return 0;
  it->second.selected = false;
  it->second.armedEvents = 0;
  if (it->second.inEpoll) {
    it->second.inEpoll = false;
    if (epoll_ctl(m_epoll, EPOLL_CTL_DEL, static_cast<int>(handle), nullptr) != 0) return errno;
  }
  return 0;
}

void X1SocketReactor::Rearm(uint32_t handle) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  if (it != m_entries.end()) ArmLocked(handle, it->second);
}

void X1SocketReactor::KeepError(uint32_t handle, int error) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  if (it != m_entries.end()) it->second.keptError = error;
}

bool X1SocketReactor::CloseReported(uint32_t handle) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(handle);
  return it != m_entries.end() && it->second.closeReported;
}

void X1SocketReactor::Loop() {
  epoll_event events[128];
  for (;;) {
    const int count = epoll_wait(m_epoll, events, 128, -1);
    if (count < 0) continue;  // EINTR
    for (int i = 0; i < count; ++i) {
      OnEvent(events[i].data.u64, events[i].events);
    }
  }
}

void X1SocketReactor::OnEvent(uint64_t data, uint32_t events) {
  const auto handle = static_cast<uint32_t>(data);
  const auto generation = static_cast<uint32_t>(data >> 32);
  const int fd = static_cast<int>(handle);
  Delivery deliveries[2];
  int count = 0;
  Route route;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(handle);
    // A stale event of a descriptor that was closed (and maybe reused).
    if (it == m_entries.end() || it->second.generation != generation || !it->second.selected) return;
    Entry& entry = it->second;
    entry.armedEvents = 0;  // one-shot: the registration is disarmed now
    bool rearm = true;
    if (entry.stream && (events & (EPOLLRDHUP | EPOLLERR))) {
      int available = 0;
      if (ioctl(fd, FIONREAD, &available) != 0) available = 0;
      if ((entry.mask & X1Socket::kEventRead) && available > 0) {
        // Close comes after the data: the Recv that empties the queue re-arms.
        deliveries[count++] = {X1Socket::kEventRead, 0};
      } else {
        entry.eof = true;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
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
      // Listen and Connect re-arm it.
      rearm = false;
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
    route = {entry.thread, entry.object != nullptr};
  }
  for (int i = 0; i < count; ++i) Deliver(handle, generation, deliveries[i], route);
}

void X1SocketReactor::Deliver(uint32_t handle, uint32_t generation, const Delivery& delivery, Route& route) {
  if (route.thread != 0) {
    if (!platform::PostThreadMessage(route.thread, MessageForEvent(delivery.event), handle, 0)) {
      std::lock_guard lock(m_mutex);
      auto it = m_entries.find(handle);
      const bool current = it != m_entries.end() && it->second.generation == generation;
      // The owner has ended: it will never read or close the handle.
      if (current && it->second.thread == route.thread) it->second.thread = 0;
      route = {current ? it->second.thread : 0, current && it->second.object != nullptr};
    }
  } else if (route.object) {
    const uint64_t lParam = (uint64_t{generation} << 32) | (uint64_t{delivery.error} << 16) | delivery.event;
    platform::PostThreadMessage(m_windowThreadId, X1Socket::kMsgSocketEvent, handle, lParam);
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
      std::lock_guard lock(m_mutex);
      auto it = m_entries.find(handle);
      if (it == m_entries.end()) return;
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
