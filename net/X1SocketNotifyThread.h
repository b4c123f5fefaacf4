#pragma once
// The notification thread: performs RecvLine and RecvFixedAmount on behalf of
// a blocked caller. While a waiting read is in progress the handle's events
// are routed here; each read event moves what has arrived into the caller's
// line or buffer, and a close (or a failed read) ends the wait with what has
// come. Waiters belong to the waiting thread, which blocks on the waiter's
// event; the tables hold pointers only while the wait is on.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Event.h"
#include "platform/Thread.h"

class X1Socket;

struct X1SocketLineWaiter {
  std::string* line = nullptr;
  X1Socket* socket = nullptr;
  platform::Event* event = nullptr;
  uint32_t threadId = 0;
  bool overflow = false;   // no line feed within X1Socket::kMaxLineLength
  bool cancelled = false;  // the socket was closed locally
};

struct X1SocketFixedWaiter {
  uint8_t* next = nullptr;
  int count = 0;
  X1Socket* socket = nullptr;
  platform::Event* event = nullptr;
  uint32_t threadId = 0;
  int remaining = 0;
  bool cancelled = false;
};

class X1SocketNotifyThread : public platform::Thread {
 public:
  // At most one waiter of each kind per handle; a second replaces the first.
  void AddLineWaiter(uint32_t handle, X1SocketLineWaiter* waiter);
  void AddFixedWaiter(uint32_t handle, X1SocketFixedWaiter* waiter);
  // Withdraws the waiter if it is still in the table (true: the wait had not
  // ended). Called by the waiting thread after its wait; once this returns the
  // notification thread no longer touches the waiter.
  bool WithdrawLineWaiter(uint32_t handle, X1SocketLineWaiter* waiter);
  bool WithdrawFixedWaiter(uint32_t handle, X1SocketFixedWaiter* waiter);
  // The socket is being closed locally: ends its waits (cancelled), posting
  // 0x405 to each waiting thread. Returns once no read of the handle runs here.
  void CancelWaiters(uint32_t handle);

  // Set once the thread runs.
  platform::Event started{true, false};

 protected:
  bool InitInstance() override {
    started.Set();
    return true;
  }
  void OnThreadMessage(const platform::Message& message) override;

 private:
  void OnRead(uint32_t handle);
  void OnClose(uint32_t handle, uint64_t lParam);
  // Removes a finished waiter's handle from this thread's routing, wakes the
  // waiting thread. Caller holds the waiter's table mutex.
  void Finish(uint32_t handle, platform::Event* event, uint32_t threadId);
  void ForwardToOwner(const platform::Message& message);

  std::mutex m_lineMutex;  // guards m_lineWaiters; never held with m_fixedMutex
  std::unordered_map<uint32_t, X1SocketLineWaiter*> m_lineWaiters;
  std::mutex m_fixedMutex;  // guards m_fixedWaiters
  std::unordered_map<uint32_t, X1SocketFixedWaiter*> m_fixedWaiters;
};
