#pragma once
// Loopback helpers shared by the socket tests: raw peers, a message pump for
// the test thread (which builds the first socket and so is the window
// thread), and deadlines for every wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "net/X1Socket.h"
#include "net/X1SocketNotifyThread.h"
#include "net/X1SocketReactor.h"
#include "platform/MessageQueue.h"

namespace nettest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes the next message for the calling thread, handing socket events of the
// window to X1Socket first. False when the time-out passed.
inline bool NextMessage(platform::Message& message, std::chrono::milliseconds timeout) {
  auto queue = platform::MessageQueue::Current();
  const auto deadline = Clock::now() + timeout;
  while (queue->Get(message, deadline)) {
    if (!X1Socket::DispatchWindowMessage(message)) return true;
  }
  return false;
}

// Waits for a message with this code and handle, skipping others.
inline bool WaitMessage(uint32_t code, uint32_t handle, std::chrono::milliseconds timeout,
                        platform::Message* out = nullptr) {
  const auto deadline = Clock::now() + timeout;
  platform::Message message;
  for (auto left = timeout; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) {
    if (!NextMessage(message, left)) return false;
    if (message.code == code && message.wParam == handle) {
      if (out) *out = message;
      return true;
    }
  }
  return false;
}

// Pumps messages (dispatching the window's) until the condition holds.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  platform::Message message;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    NextMessage(message, 20ms);
  }
  return true;
}

// Waits (from any thread) until a waiting read of the handle is in progress:
// its events are routed to the notification thread. False at the deadline.
inline bool WaitUntilReadWaits(uint32_t handle, std::chrono::milliseconds timeout) {
  X1SocketReactor& reactor = X1SocketReactor::Get();
  const auto deadline = Clock::now() + timeout;
  while (reactor.LookupThread(handle) != reactor.NotifyThread().ThreadId()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Drops whatever earlier tests left in the calling thread's queue.
inline void DrainMessages() {
  platform::Message message;
  while (NextMessage(message, 0ms)) {
  }
}

// A plain connected socket to 127.0.0.1:port (blocking).
inline int RawConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void RawSend(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads exactly `count` bytes with a deadline; returns what came.
inline std::string RawRecv(int fd, size_t count, std::chrono::milliseconds timeout = 5000ms) {
  std::string data;
  const auto deadline = Clock::now() + timeout;
  while (data.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// A listener on 127.0.0.1:0 and one accepted connection: `server` is the
// accepted X1Socket (attached on the calling thread, notifications not yet
// enabled), `peer` the raw client end.
struct LoopbackPair {
  X1Socket listener;
  X1Socket server;
  int peer = -1;

  LoopbackPair() {
    listener.Create(X1Socket::kStream);
    listener.Bind(0, "127.0.0.1");
    listener.Listen(5);
    peer = RawConnect(listener.GetLocalPort());
    server.Attach(listener.Accept());
  }
  ~LoopbackPair() {
    if (peer >= 0) close(peer);
  }
  void ClosePeer() {
    close(peer);
    peer = -1;
  }
  // The peer ends the connection with a reset instead of an orderly close.
  void ResetPeer() {
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ClosePeer();
  }
};

}  // namespace nettest
