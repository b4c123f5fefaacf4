#pragma once
// The process-wide notification machinery of X1Socket: one epoll thread that
// stands where the notification window stood. It keeps the thread table
// (handle -> owning thread) and the object table (handle -> X1Socket), the
// notification state of every enabled handle, and the notification thread that
// serves the waiting reads.
//
// Event semantics (kept from the platform the sessions were written for):
// - read: reported once, then again only after the next Recv/RecvFrom of the
//   handle (each re-arms), so a session that reads part of the data is told
//   again and one that reads nothing is not flooded;
// - accept: re-armed by the next Accept;
// - write: reported once per EnableNotifications when the handle is writable;
// - close: reported once per handle, and only after all readable data has
//   been read when read events are wanted.
// Events for a handle owned by a thread are posted to it as 0x402..0x405
// (wParam = handle, lParam = 0). Events for an object go to the window thread
// (the thread that built the first X1Socket) as 0x401, which that thread hands
// to X1Socket::DispatchWindowMessage.
//
// All members are safe from any thread.
#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/ThreadMessage.h"

class X1Socket;
class X1SocketNotifyThread;

class X1SocketReactor {
 public:
  // The reactor, started on the first call (the first X1Socket construction);
  // the calling thread becomes the window thread. Throws X1SocketException
  // (0, "X1Socket callback window creation failed") when it cannot start.
  // Never destroyed: session threads may outlive static destruction.
  static X1SocketReactor& Get();

  uint32_t WindowThreadId() const { return m_windowThreadId; }
  X1SocketNotifyThread& NotifyThread() { return *m_notifyThread; }

  // Routing tables.
  void RegisterObject(uint32_t handle, X1Socket* socket);
  // Replaces any earlier owner; 0 means the calling thread.
  void RegisterThread(uint32_t handle, uint32_t threadId = 0);
  // Removes the thread entry, or only when there was none the object entry.
  void Unregister(uint32_t handle);
  uint32_t LookupThread(uint32_t handle);
  X1Socket* LookupObject(uint32_t handle);
  // Drops every trace of the handle (routing and notification state); Close
  // calls it before the descriptor is released so that a reused descriptor
  // starts afresh.
  void Forget(uint32_t handle);

  // Notification state. Select enables the events of `mask` (and reports the
  // write event again); Deselect cancels them; Rearm re-enables a handle whose
  // last event was delivered (Recv, Accept, Listen, Connect call it). Select
  // and Deselect return 0 or the errno of the failure.
  int Select(uint32_t handle, uint32_t mask, bool stream);
  int Deselect(uint32_t handle);
  void Rearm(uint32_t handle);
  // Keeps a connection error that a read took from the socket, for the close
  // notification to report.
  void KeepError(uint32_t handle, int error);
  // True once the close of the handle has been reported.
  bool CloseReported(uint32_t handle);

  // The window procedure for 0x401 (runs on the window thread).
  void HandleWindowMessage(const platform::Message& message);

 private:
  struct Entry {
    uint32_t generation = 0;
    uint32_t thread = 0;
    X1Socket* object = nullptr;
    bool stream = true;
    bool selected = false;
    uint32_t mask = 0;
    bool inEpoll = false;
    bool eof = false;            // peer gone: nothing more to arm for
    bool closeReported = false;  // sticky for the handle's life
    bool writeReported = false;
    // The epoll events last armed; 0 once they fired (one-shot) or before any
    // arming. A Select of the same events again is skipped while they are
    // armed. Rearm always arms: its event may be on its way already.
    uint32_t armedEvents = 0;
    int keptError = 0;
  };
  struct Delivery {
    uint32_t event = 0;
    uint32_t error = 0;
  };
  // Where an event goes, taken under the lock that decided the event.
  struct Route {
    uint32_t thread = 0;
    bool object = false;
  };

  X1SocketReactor();
  void Loop();
  void OnEvent(uint64_t data, uint32_t events);
  Entry& EntryFor(uint32_t handle);  // m_mutex held
  void ArmLocked(uint32_t handle, Entry& entry, bool again = true);  // m_mutex held
  void Deliver(uint32_t handle, uint32_t generation, const Delivery& delivery, Route& route);

  const uint32_t m_windowThreadId;
  int m_epoll = -1;
  std::unique_ptr<X1SocketNotifyThread> m_notifyThread;

  std::mutex m_mutex;  // guards m_entries and m_nextGeneration; the epoll set follows it
  std::unordered_map<uint32_t, Entry> m_entries;
  uint32_t m_nextGeneration = 1;
};
