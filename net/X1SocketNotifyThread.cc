#include "net/X1SocketNotifyThread.h"

#include <cstring>

#include "net/X1Socket.h"
#include "net/X1SocketReactor.h"

void X1SocketNotifyThread::AddLineWaiter(uint32_t handle, X1SocketLineWaiter* waiter) {
  std::lock_guard lock(m_lineMutex);
  m_lineWaiters[handle] = waiter;
}

void X1SocketNotifyThread::AddFixedWaiter(uint32_t handle, X1SocketFixedWaiter* waiter) {
  std::lock_guard lock(m_fixedMutex);
  m_fixedWaiters[handle] = waiter;
}

bool X1SocketNotifyThread::WithdrawLineWaiter(uint32_t handle, X1SocketLineWaiter* waiter) {
  std::lock_guard lock(m_lineMutex);
  auto it = m_lineWaiters.find(handle);
  if (it == m_lineWaiters.end() || it->second != waiter) return false;
  m_lineWaiters.erase(it);
  return true;
}

bool X1SocketNotifyThread::WithdrawFixedWaiter(uint32_t handle, X1SocketFixedWaiter* waiter) {
  std::lock_guard lock(m_fixedMutex);
  auto it = m_fixedWaiters.find(handle);
  if (it == m_fixedWaiters.end() || it->second != waiter) return false;
  m_fixedWaiters.erase(it);
  return true;
}

void X1SocketNotifyThread::CancelWaiters(uint32_t handle) {
  {
    std::lock_guard lock(m_lineMutex);
    auto it = m_lineWaiters.find(handle);
    if (it != m_lineWaiters.end()) {
      X1SocketLineWaiter* waiter = it->second;
      m_lineWaiters.erase(it);
      waiter->cancelled = true;
      platform::PostThreadMessage(waiter->threadId, X1Socket::kMsgClose, handle, 0);
      waiter->event->Set();
    }
  }
  std::lock_guard lock(m_fixedMutex);
  auto it = m_fixedWaiters.find(handle);
  if (it != m_fixedWaiters.end()) {
    X1SocketFixedWaiter* waiter = it->second;
    m_fixedWaiters.erase(it);
    waiter->cancelled = true;
    platform::PostThreadMessage(waiter->threadId, X1Socket::kMsgClose, handle, 0);
    waiter->event->Set();
  }
}

void X1SocketNotifyThread::OnThreadMessage(const platform::Message& message) {
  const auto handle = static_cast<uint32_t>(message.wParam);
  if (message.code == X1Socket::kMsgRead) {
    OnRead(handle);
  } else if (message.code == X1Socket::kMsgClose) {
    OnClose(handle, message.lParam);
  }
}

void X1SocketNotifyThread::Finish(uint32_t handle, platform::Event* event, uint32_t threadId) {
  // Events that fire from now on belong to the waiting thread again; routing
  // it back here, before the wake, leaves no gap in which one could be lost.
  X1SocketReactor::Get().RegisterThread(handle, threadId);
  // Signalled under the table mutex: the waiter withdraws under the same
  // mutex, so the event is never touched after the waiter has gone.
  event->Set();
}

void X1SocketNotifyThread::OnRead(uint32_t handle) {
  {
    std::lock_guard lock(m_lineMutex);
    auto it = m_lineWaiters.find(handle);
    if (it != m_lineWaiters.end()) {
      X1SocketLineWaiter* waiter = it->second;
      try {
        char chunk[256];
        const int got = waiter->socket->Peek(chunk, 255);
        if (got > 0) {
          const void* feed = std::memchr(chunk, '\n', static_cast<size_t>(got));
          const size_t take = feed ? static_cast<size_t>(static_cast<const char*>(feed) - chunk) + 1
                                   : static_cast<size_t>(got);
          if (waiter->line->size() + take > X1Socket::kMaxLineLength) {
            waiter->overflow = true;
          } else {
            waiter->line->append(chunk, take);
            waiter->socket->Recv(chunk, static_cast<int>(take));
            if (!feed) return;
          }
        } else if (!X1SocketReactor::Get().CloseReported(handle)) {
          // Nothing yet (a stale event or the wait's first look); the close,
          // if any, is still to come.
          X1SocketReactor::Get().Rearm(handle);
          return;
        }
        // Ended by a line feed, an overlong line, or a close reported before
        // the wait began (its 0x405 is already in the owner's queue).
      } catch (const X1SocketException&) {
        // A failed read ends the wait with what was gathered.
      }
      m_lineWaiters.erase(it);
      Finish(handle, waiter->event, waiter->threadId);
      return;
    }
  }
  {
    std::lock_guard lock(m_fixedMutex);
    auto it = m_fixedWaiters.find(handle);
    if (it != m_fixedWaiters.end()) {
      X1SocketFixedWaiter* waiter = it->second;
      try {
        const int got = waiter->socket->Recv(waiter->next, waiter->remaining);
        waiter->next += got;
        waiter->remaining -= got;
        if (waiter->remaining > 0 && (got > 0 || !X1SocketReactor::Get().CloseReported(handle))) return;
      } catch (const X1SocketException&) {
      }
      m_fixedWaiters.erase(it);
      Finish(handle, waiter->event, waiter->threadId);
      return;
    }
  }
  ForwardToOwner(platform::Message{X1Socket::kMsgRead, handle, 0});
}

void X1SocketNotifyThread::OnClose(uint32_t handle, uint64_t lParam) {
  // A close ends whichever wait the handle has: the waiter's thread gets the
  // close message, then its wake.
  const auto endWait = [&](std::mutex& mutex, auto& waiters) {
    std::lock_guard lock(mutex);
    auto it = waiters.find(handle);
    if (it == waiters.end()) return false;
    auto* waiter = it->second;
    waiters.erase(it);
    platform::PostThreadMessage(waiter->threadId, X1Socket::kMsgClose, handle, lParam);
    Finish(handle, waiter->event, waiter->threadId);
    return true;
  };
  if (endWait(m_lineMutex, m_lineWaiters) || endWait(m_fixedMutex, m_fixedWaiters)) return;
  ForwardToOwner(platform::Message{X1Socket::kMsgClose, handle, lParam});
}

void X1SocketNotifyThread::ForwardToOwner(const platform::Message& message) {
  // An event that fired while a wait was ending was routed here; it belongs
  // to the thread that owns the handle now.
  const uint32_t owner = X1SocketReactor::Get().LookupThread(static_cast<uint32_t>(message.wParam));
  if (owner != 0 && owner != ThreadId()) {
    platform::PostThreadMessage(owner, message.code, message.wParam, message.lParam);
  }
}
