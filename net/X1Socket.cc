#include "net/X1Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "net/SocketErrors.h"
#include "net/X1SocketNotifyThread.h"
#include "net/X1SocketReactor.h"
#include "platform/Clock.h"
#include "platform/Event.h"

namespace {

std::atomic<int> g_defaultIOMode{X1Socket::kDirectMode};
std::atomic<uint32_t> g_connectTimeoutMs{X1Socket::kDefaultConnectTimeoutMs};

constexpr size_t kFileChunk = 64 * 1024;

[[noreturn]] void ThrowErrno(int error) { throw X1SocketException(net::SocketErrorFromErrno(error)); }
[[noreturn]] void ThrowLastError() { ThrowErrno(errno); }

int Fd(uint32_t handle) { return static_cast<int>(handle); }

// Host resolution shared by Connect and SendTo: a dotted address as it
// stands, otherwise the first IPv4 address of the name.
in_addr ResolveHost(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    // The configured text is an administrator's, but it is still not used as
    // a format: only its first "%s" is replaced.
    std::string text = SocketErrorText("HostnameLookupFailed", "Host name lookup for '%s' failed");
    const size_t slot = text.find("%s");
    if (slot != std::string::npos) text.replace(slot, 2, host);
    throw X1SocketException(net::kErrorInvalidArgument, text);
  }
  address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return address;
}

sockaddr_in MakeAddress(in_addr address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr = address;
  return result;
}

std::string DottedText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Waits until the descriptor is ready for `events`; false when the deadline
// (milliseconds from now, -1 for none) passed first.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, bool limited) {
  for (;;) {
    int timeout = -1;
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) ThrowLastError();
  }
}

// Waits for a non-blocking connect to finish: its error (0 when connected),
// ETIMEDOUT past the deadline, -1 when the watched client went first.
int WaitConnected(int fd, uint32_t watch, bool watchEOF, std::chrono::steady_clock::time_point deadline,
                  bool limited) {
  for (;;) {
    int timeout = -1;
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd entries[2] = {{fd, POLLOUT, 0}, {-1, 0, 0}};
    if (watch != X1Socket::kInvalidSocket) entries[1] = {Fd(watch), static_cast<short>(watchEOF ? POLLRDHUP : 0), 0};
    const int ready = poll(entries, watch != X1Socket::kInvalidSocket ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (entries[0].revents != 0) {
      // Writable without an error or a hang-up: connected. A failed connect
      // shows both, and only then is its error asked for.
      if (!(entries[0].revents & (POLLERR | POLLHUP))) return 0;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      return error;
    }
    if (entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return -1;
  }
}

}  // namespace

X1Socket::X1Socket() : m_ioMode(g_defaultIOMode.load()) { X1SocketReactor::Get(); }

X1Socket::~X1Socket() {
  try {
    Close();
  } catch (...) {
  }
}

void X1Socket::SetDefaultIOMode(int mode) { g_defaultIOMode = mode; }
void X1Socket::SetDefaultConnectTimeout(uint32_t milliseconds) { g_connectTimeoutMs = milliseconds; }
uint32_t X1Socket::GetDefaultConnectTimeout() { return g_connectTimeoutMs.load(); }

void X1Socket::WatchClientWhileConnecting(uint32_t clientHandle, bool endOfInputEnds) {
  m_connectWatch = clientHandle;
  m_connectWatchEOF = endOfInputEnds;
}

std::string X1Socket::ClientGoneText() {
  return SocketErrorText("ConnectAbandoned", "Connect abandoned - the client has closed its connection");
}
int X1Socket::GetDefaultIOMode() { return g_defaultIOMode.load(); }

bool X1Socket::DispatchWindowMessage(const platform::Message& message) {
  if (message.code == platform::kTimerMessage) {
    return X1SocketReactor::Get().HandleTimer(static_cast<uint32_t>(message.wParam));
  }
  if (message.code != kMsgSocketEvent) return false;
  X1SocketReactor::Get().HandleWindowMessage(message);
  return true;
}

void X1Socket::RegisterHandle() {
  if (m_callback != nullptr) {
    X1SocketReactor::Get().RegisterObject(m_hSocket, this);
  } else {
    X1SocketReactor::Get().RegisterThread(m_hSocket, 0, this);
  }
}

bool X1Socket::IsStream() {
  if (m_socketType == 0) {
    int type = SOCK_STREAM;
    socklen_t length = sizeof type;
    if (getsockopt(Fd(m_hSocket), SOL_SOCKET, SO_TYPE, &type, &length) != 0) return true;
    m_socketType = type;
  }
  return m_socketType == SOCK_STREAM;
}

void X1Socket::SetBlocking(bool blocking) {
  if (m_blockingState == (blocking ? 1 : 0)) return;
  // One call, where reading the flags and writing them back would be two.
  int nonBlocking = blocking ? 0 : 1;
  if (ioctl(Fd(GetHandle()), FIONBIO, &nonBlocking) != 0) ThrowLastError();
  m_blockingState = blocking ? 1 : 0;
}

void X1Socket::ForgetHandleState() {
  m_socketType = 0;
  m_blockingState = -1;
  m_peerKnown = false;
  m_takenError = 0;
  m_streamEnded = false;
}

void X1Socket::Create(int type) {
  // A second Create would otherwise leak the first descriptor.
  if (m_hSocket != kInvalidSocket) Close();
  const int fd = socket(AF_INET, (type == kDatagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowLastError();
  m_hSocket = static_cast<uint32_t>(fd);
  ForgetHandleState();
  m_socketType = type == kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  m_blockingState = 1;
  RegisterHandle();
}

void X1Socket::Attach(uint32_t handle) {
  if (GetHandle() != kInvalidSocket && GetHandle() != handle) {
    try {
      Close();
    } catch (const X1SocketException&) {
    }
  }
  if (GetHandle() != handle) ForgetHandleState();
  m_hSocket = handle;
  if (handle != kInvalidSocket) RegisterHandle();
}

void X1Socket::AttachAccepted(uint32_t handle, uint32_t peerAddress, uint16_t peerPort) {
  Attach(handle);
  if (handle == kInvalidSocket) return;
  m_socketType = SOCK_STREAM;
  m_blockingState = 0;
  m_peerAddress = peerAddress;
  m_peerPort = peerPort;
  m_peerKnown = true;
}

void X1Socket::Bind(uint16_t port, const char* address) {
  in_addr local{};
  local.s_addr = htonl(INADDR_ANY);
  if (address != nullptr && inet_pton(AF_INET, address, &local) != 1) {
    throw X1SocketException(net::kErrorInvalidArgument);
  }
  const sockaddr_in name = MakeAddress(local, port);
  if (bind(Fd(m_hSocket), reinterpret_cast<const sockaddr*>(&name), sizeof name) != 0) ThrowLastError();
}

void X1Socket::Listen(int backlog) {
  if (listen(Fd(m_hSocket), backlog) != 0) ThrowLastError();
  // Notifications enabled before listening saw an idle socket; look again.
  X1SocketReactor::Get().Rearm(m_hSocket);
}

bool X1Socket::IsOutOfResources(int code) {
  return code == net::SocketErrorFromErrno(EMFILE) || code == net::SocketErrorFromErrno(ENOBUFS);
}

uint32_t X1Socket::Accept() {
  uint32_t address = 0;
  uint16_t port = 0;
  return Accept(address, port);
}

uint32_t X1Socket::Accept(uint32_t& peerAddress, uint16_t& peerPort) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(Fd(m_hSocket), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  const int error = errno;
  peerAddress = peer.sin_addr.s_addr;
  peerPort = ntohs(peer.sin_port);
  // Out of descriptors or buffers the waiting connection stays queued and
  // the listener stays readable: armed again it would be reported at once,
  // for ever. It waits for PauseAccept's time instead.
  const bool exhausted = fd < 0 && (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM);
  if (!exhausted) X1SocketReactor::Get().Rearm(m_hSocket);
  if (fd < 0) ThrowErrno(error);
  return static_cast<uint32_t>(fd);
}

void X1Socket::PauseAccept(uint32_t delayMs) {
  if (m_hSocket == kInvalidSocket) return;
  X1SocketReactor::Get().RearmLater(m_hSocket, delayMs);
}

namespace {
// Marks the socket's thread as blocked while it lives, so that an idle
// time-out can tell a session stuck in a write or connect.
class BlockedMark {
 public:
  explicit BlockedMark(std::atomic<uint32_t>& mark) : m_mark(mark) { Progress(); }
  ~BlockedMark() { m_mark.store(0, std::memory_order_relaxed); }
  void Progress() {
    const uint32_t now = platform::GetTickCount();
    m_mark.store(now != 0 ? now : 1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t>& m_mark;
};
}  // namespace

void X1Socket::Connect(const std::string& host, uint16_t port) {
  const uint32_t watch = std::exchange(m_connectWatch, kInvalidSocket);
  const bool watchEOF = m_connectWatchEOF;
  const sockaddr_in peer = MakeAddress(ResolveHost(host), port);
  const int fd = Fd(GetHandle());
  const uint32_t timeoutMs = g_connectTimeoutMs.load();
  const bool limited = timeoutMs != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    BlockedMark blocked(m_blockedSince);
    // The connect never blocks in the kernel, so that it can be given up at
    // the deadline or when the client goes. A blocking datagram handle is
    // blocking again afterwards; a stream stays non-blocking, which none of
    // this object's calls depend on, and which the notifications its owner
    // enables next would ask for again.
    const bool wasBlocking = m_blockingState != 0 && !IsStream();
    SetBlocking(false);
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) error = WaitConnected(fd, watch, watchEOF, deadline, limited);
    }
    if (wasBlocking) SetBlocking(true);
    if (error == -1) throw X1SocketException(net::kErrorNone, ClientGoneText());
    if (error != 0) ThrowErrno(error);
  }
  m_peerKnown = false;
  X1SocketReactor::Get().Rearm(GetHandle());
  if (m_encryptOnConnect) ClientHandshake();
  m_connected = true;
}

void X1Socket::Close() {
  // Taken first: a second Close (the owner's, woken by this one, or its
  // destructor's) finds no handle and leaves the descriptor alone.
  const uint32_t handle = m_hSocket.exchange(kInvalidSocket);
  if (handle == kInvalidSocket) return;
  m_connected = false;
  X1SocketReactor& reactor = X1SocketReactor::Get();
  // Waits in progress end first, so that no read of the notification thread
  // runs on a descriptor that is being released. What was learnt of the
  // handle stays until the next Create or Attach, which forget it: the
  // owner may be reading it still when another thread closes.
  reactor.NotifyThread().CancelWaiters(handle);
  reactor.Forget(handle);
  // The descriptor is released even when close reports an error.
  if (close(Fd(handle)) != 0) ThrowLastError();
}

void X1Socket::Abort() {
  const uint32_t handle = GetHandle();
  if (handle != kInvalidSocket) X1SocketReactor::Get().Shutdown(handle, this);
}

void X1Socket::ShutdownSend() {
  if (shutdown(Fd(GetHandle()), SHUT_WR) != 0) ThrowLastError();
}

int X1Socket::Send(const void* data, int length) {
  if (length <= 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!m_encrypted || !m_workBuffer) return RawWrite(bytes, length);
  int sent = 0;
  for (int offset = 0; offset < length; offset += kWorkBufferSize) {
    const int piece = std::min(kWorkBufferSize, length - offset);
    Encipher(bytes + offset, piece);
    try {
      sent += RawWrite(m_workBuffer.get(), piece);
    } catch (const X1SocketException&) {
      // The keystream has moved past bytes the peer never got; the link
      // cannot go on.
      try {
        Close();
      } catch (const X1SocketException&) {
      }
      throw;
    }
  }
  return sent;
}

void X1Socket::ThrowTakenError() {
  if (m_takenError == 0) return;
  const int error = m_takenError;
  m_takenError = 0;
  ThrowErrno(error);
}

std::chrono::steady_clock::time_point X1Socket::WriteDeadline(int length, bool& limited) {
  // Overlapped mode limits the whole transfer; direct mode waits as long as
  // the transport takes.
  limited = m_ioMode == kOverlappedMode;
  if (!limited) return {};
  m_overlappedTimeout = 10u * static_cast<uint32_t>(length) + 10000u;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_overlappedTimeout);
}

void X1Socket::WaitWritable(std::chrono::steady_clock::time_point deadline, bool limited) {
  BlockedMark blocked(m_blockedSince);
  if (!WaitReady(Fd(GetHandle()), POLLOUT, deadline, limited)) throw X1SocketException(net::kErrorTimedOut);
}

int X1Socket::RawWrite(const uint8_t* data, int length) {
  ThrowTakenError();
  const int fd = Fd(GetHandle());
  bool limited = false;
  const auto deadline = WriteDeadline(length, limited);
  int sent = 0;
  while (sent < length) {
    const ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowLastError();
    WaitWritable(deadline, limited);
  }
  m_bytesSent += sent;
  return sent;
}

int X1Socket::SendTo(const void* data, int length, uint16_t port, const char* host) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!m_encrypted || !m_workBuffer) return SendDatagram(bytes, length, port, host);
  int sent = 0;
  for (int offset = 0; offset < length; offset += kWorkBufferSize) {
    const int piece = std::min(kWorkBufferSize, length - offset);
    Encipher(bytes + offset, piece);
    sent += SendDatagram(m_workBuffer.get(), piece, port, host);
  }
  return sent;
}

int X1Socket::SendDatagram(const uint8_t* data, int length, uint16_t port, const char* host) {
  in_addr target{};
  target.s_addr = htonl(INADDR_BROADCAST);
  if (host != nullptr) target = ResolveHost(host);
  const sockaddr_in peer = MakeAddress(target, port);
  for (;;) {
    const ssize_t n = sendto(Fd(m_hSocket), data, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (n >= 0) {
      m_bytesSent += n;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowLastError();
    WaitReady(Fd(m_hSocket), POLLOUT, {}, false);
  }
}

int X1Socket::Recv(void* buffer, int size) {
  if (!m_encrypted || !m_workBuffer) return RawRead(buffer, size, false);
  const int got = RawRead(m_workBuffer.get(), std::min(size, kWorkBufferSize), false);
  Decipher(got, static_cast<uint8_t*>(buffer));
  return got;
}

int X1Socket::Peek(void* buffer, int size) { return RawRead(buffer, size, true); }

int X1Socket::RawRead(void* buffer, int size, bool peek) {
  if (m_hSocket == kInvalidSocket || size <= 0) return 0;
  const int fd = Fd(m_hSocket);
  ssize_t got = 0;
  if (IsStream()) {
    // A stream is read straight away: nothing queued, the end of the stream
    // and a failure the close notification reports all read as 0, as they
    // did when the queue was measured first.
    got = recv(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (!peek) m_streamEnded = got == 0;
    if (got < 0) {
      const int error = errno;
      got = 0;
      if (error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL) {
        if (!peek) X1SocketReactor::Get().Rearm(m_hSocket);
        ThrowErrno(error);
      }
      // The read took the connection's pending error; the close notification
      // still reports it.
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        // A failed connection reads as ended from here on.
        if (!peek) m_streamEnded = true;
        m_takenError = error;
        X1SocketReactor::Get().KeepError(m_hSocket, error);
      }
    }
  } else {
    // A datagram of zero bytes is left queued, as before.
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0) ThrowLastError();
    if (available > 0) {
      got = recv(fd, buffer, static_cast<size_t>(std::min(size, available)),
                 MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
      if (got < 0) {
        const int error = errno;
        if (!peek) X1SocketReactor::Get().Rearm(m_hSocket);
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
        ThrowErrno(error);
      }
    }
  }
  // A read re-enables the read notification, so data still queued is
  // reported again; a peek does not, so a peeking session is not flooded.
  if (!peek) {
    if (IsStream()) {
      X1SocketReactor::Get().RearmRead(m_hSocket, got < size);
    } else {
      X1SocketReactor::Get().Rearm(m_hSocket);
    }
    m_bytesReceived += got;
  }
  return static_cast<int>(got);
}

int X1Socket::RecvFrom(void* buffer, int size, std::string& host, uint16_t& port) {
  if (m_hSocket == kInvalidSocket || size <= 0) return 0;
  uint8_t* target = static_cast<uint8_t*>(buffer);
  const bool decipher = m_encrypted && m_workBuffer;
  if (decipher) {
    target = m_workBuffer.get();
    size = std::min(size, kWorkBufferSize);
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const ssize_t got = recvfrom(Fd(m_hSocket), target, static_cast<size_t>(size), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &length);
  const int error = errno;
  X1SocketReactor::Get().Rearm(m_hSocket);
  if (got < 0) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    ThrowErrno(error);
  }
  if (decipher) Decipher(static_cast<int>(got), static_cast<uint8_t*>(buffer));
  host = DottedText(peer.sin_addr);
  port = ntohs(peer.sin_port);
  m_bytesReceived += got;
  return static_cast<int>(got);
}

int X1Socket::Available() {
  int available = 0;
  if (ioctl(Fd(m_hSocket), FIONREAD, &available) != 0) ThrowLastError();
  return available;
}

int X1Socket::Printf(const char* format, ...) {
  char text[kPrintfBufferSize];
  va_list arguments;
  va_start(arguments, format);
  const int wanted = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (wanted <= 0) return 0;
  // Output longer than the buffer is cut, never written past it.
  return Send(text, std::min(wanted, kPrintfBufferSize - 1));
}

void X1Socket::SendFile(int fileDescriptor) {
  if (lseek(fileDescriptor, 0, SEEK_SET) < 0) return;
  std::vector<uint8_t> chunk(kFileChunk);
  for (;;) {
    const ssize_t got = read(fileDescriptor, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    Send(chunk.data(), static_cast<int>(got));
  }
}

void X1Socket::RestoreNotifications(uint32_t handle, bool wasArmed, bool setSessionMask) {
  X1SocketReactor::Get().RegisterThread(handle);
  if (!wasArmed) {
    DisableNotifications();
  } else if (setSessionMask) {
    SetEventMask(kSessionMask);
    EnableNotifications();
  } else {
    // Data that came after the line is reported to the caller now.
    X1SocketReactor::Get().Rearm(handle);
  }
}

X1Socket::WaitOutcome X1Socket::WaitWithNotifyThread(uint32_t handle, uint32_t timeoutMs, platform::Event& event,
                                                     const std::function<void(X1SocketNotifyThread&)>& add,
                                                     const std::function<bool(X1SocketNotifyThread&)>& withdraw,
                                                     const bool& cancelled, bool setSessionMask) {
  X1SocketReactor& reactor = X1SocketReactor::Get();
  X1SocketNotifyThread& notify = reactor.NotifyThread();
  add(notify);
  reactor.RegisterThread(handle, notify.ThreadId());
  const bool wasArmed = m_armed;
  try {
    SetEventMask(kSessionMask);
    EnableNotifications();
  } catch (...) {
    // A Close from another thread may have met the wait as it set out: the
    // wait is over then, as if it had begun.
    if (!withdraw(notify) && cancelled) return WaitOutcome::kCancelled;
    reactor.RegisterThread(handle);
    throw;
  }
  // The first look is the notification thread's own, so that a close
  // reported before the wait began still ends it.
  notify.PostThreadMessage(kMsgRead, handle, 0);
  event.Wait(timeoutMs);
  // Withdrawing decides the outcome: a waiter still in the table timed out.
  const bool pending = withdraw(notify);
  if (cancelled) return WaitOutcome::kCancelled;
  RestoreNotifications(handle, wasArmed, setSessionMask);
  return pending ? WaitOutcome::kTimedOut : WaitOutcome::kDone;
}

int X1Socket::RecvLine(std::string& line, uint32_t timeoutMs) {
  line.clear();
  char chunk[256];
  const int got = Peek(chunk, 255);
  if (got > 0) {
    const void* feed = std::memchr(chunk, '\n', static_cast<size_t>(got));
    const int take = feed ? static_cast<int>(static_cast<const char*>(feed) - chunk) + 1 : got;
    line.append(chunk, static_cast<size_t>(take));
    Recv(chunk, take);
    if (feed) return take;
  }
  const uint32_t handle = m_hSocket;
  const auto timedOut = [] {
    return X1SocketException(0, SocketErrorText("RecvLineTimeout", "Timeout in recvline function"));
  };
  if (handle == kInvalidSocket) throw timedOut();

  platform::Event event(false, false);
  X1SocketLineWaiter waiter{&line, this, &event, platform::GetCurrentThreadId()};
  const WaitOutcome outcome = WaitWithNotifyThread(
      handle, timeoutMs, event, [&](X1SocketNotifyThread& notify) { notify.AddLineWaiter(handle, &waiter); },
      [&](X1SocketNotifyThread& notify) { return notify.WithdrawLineWaiter(handle, &waiter); }, waiter.cancelled,
      false);
  if (outcome == WaitOutcome::kCancelled) return static_cast<int>(line.size());  // closed by another thread
  if (outcome == WaitOutcome::kTimedOut) throw timedOut();
  if (waiter.overflow) throw X1SocketException(net::kErrorMessageTooLong);
  return static_cast<int>(line.size());
}

int X1Socket::RecvFixedAmount(void* buffer, int count, uint32_t timeoutMs) {
  if (count <= 0) return 0;
  const uint32_t handle = m_hSocket;
  const auto timedOut = [] {
    return X1SocketException(0, SocketErrorText("RecvFixedTimeout", "Timeout in RecvFixedAmount function"));
  };
  if (handle == kInvalidSocket) throw timedOut();

  platform::Event event(false, false);
  X1SocketFixedWaiter waiter{static_cast<uint8_t*>(buffer), count, this, &event, platform::GetCurrentThreadId(),
                             count};
  const WaitOutcome outcome = WaitWithNotifyThread(
      handle, timeoutMs, event, [&](X1SocketNotifyThread& notify) { notify.AddFixedWaiter(handle, &waiter); },
      [&](X1SocketNotifyThread& notify) { return notify.WithdrawFixedWaiter(handle, &waiter); }, waiter.cancelled,
      true);
  if (outcome == WaitOutcome::kTimedOut) throw timedOut();
  return count - waiter.remaining;
}

std::string X1Socket::GetLocalAddress() {
  sockaddr_in name{};
  socklen_t length = sizeof name;
  if (getsockname(Fd(m_hSocket), reinterpret_cast<sockaddr*>(&name), &length) != 0) ThrowLastError();
  return DottedText(name.sin_addr);
}

uint16_t X1Socket::GetLocalPort() {
  uint32_t address = 0;
  uint16_t port = 0;
  GetLocalName(address, port);
  return port;
}

void X1Socket::GetLocalName(uint32_t& address, uint16_t& port) {
  sockaddr_in name{};
  socklen_t length = sizeof name;
  if (getsockname(Fd(m_hSocket), reinterpret_cast<sockaddr*>(&name), &length) != 0) ThrowLastError();
  address = name.sin_addr.s_addr;
  port = ntohs(name.sin_port);
}

void X1Socket::LearnPeer() {
  if (m_peerKnown) return;
  sockaddr_in name{};
  socklen_t length = sizeof name;
  if (getpeername(Fd(m_hSocket), reinterpret_cast<sockaddr*>(&name), &length) != 0) ThrowLastError();
  m_peerAddress = name.sin_addr.s_addr;
  m_peerPort = ntohs(name.sin_port);
  // A stream's peer is fixed once connected; a datagram socket may be
  // pointed elsewhere, so its peer is asked every time.
  m_peerKnown = IsStream();
}

std::string X1Socket::GetPeerAddress() {
  LearnPeer();
  in_addr address{};
  address.s_addr = m_peerAddress;
  return DottedText(address);
}

uint16_t X1Socket::GetPeerPort() {
  LearnPeer();
  return m_peerPort;
}

void X1Socket::SetCallback(X1SocketCallback callback, uint32_t userValue) {
  m_callback = callback;
  m_callbackData = userValue;
}

void X1Socket::SetEventMask(uint32_t mask) {
  m_eventMask = mask;
  if (m_armed) EnableNotifications();
}

void X1Socket::EnableNotifications() {
  if (m_hSocket == kInvalidSocket) ThrowErrno(ENOTSOCK);
  const int error = X1SocketReactor::Get().Select(m_hSocket, m_eventMask, IsStream());
  if (error != 0) ThrowErrno(error);
  SetBlocking(false);
  m_armed = true;
}

void X1Socket::DisableNotifications() {
  if (m_hSocket == kInvalidSocket) ThrowErrno(ENOTSOCK);
  const int error = X1SocketReactor::Get().Deselect(m_hSocket);
  if (error != 0) ThrowErrno(error);
  SetBlocking(true);
  m_armed = false;
}

void X1Socket::SetEncryption(uint8_t clientType, int32_t serverUserMode, const std::string& userName,
                             const std::string& password) {
  m_clientType = clientType;
  m_serverUserMode = serverUserMode;
  m_userName = userName;
  m_password = password;
  m_encryptOnConnect = true;
  if (!m_workBuffer) m_workBuffer = std::make_unique<uint8_t[]>(kWorkBufferSize);
}

void X1Socket::ClientHandshake() {
  DisableNotifications();
  m_encrypted = false;
  X1SocketLinkTransport transport(*this);
  StartCipher(X1LinkHandshake::RunClient(transport, m_clientType, m_userName, m_password), false);
}

void X1Socket::ServerHandshake(const X1LinkUserLookup& lookup) {
  m_encrypted = false;
  DisableNotifications();
  if (!m_workBuffer) m_workBuffer = std::make_unique<uint8_t[]>(kWorkBufferSize);
  m_challenge = X1LinkHandshake::NewChallenge();
  X1SocketLinkTransport transport(*this);
  StartCipher(X1LinkHandshake::RunServer(transport, m_clientType, m_serverUserMode, m_userName, m_password, lookup,
                                         m_challenge),
              true);
}

void X1Socket::StartCipher(const X1LinkHandshake::Outcome& outcome, bool server) {
  m_userName = outcome.userName;
  m_password = outcome.password;
  m_challenge = outcome.challenge;
  // Each side's send key is the other side's receive key.
  const X1StreamCipher::Key nameFirst = X1LinkHandshake::KeyOf(m_challenge, m_userName, m_password);
  const X1StreamCipher::Key passwordFirst = X1LinkHandshake::KeyOf(m_challenge, m_password, m_userName);
  SetSendKey(server ? passwordFirst : nameFirst);
  SetReceiveKey(server ? nameFirst : passwordFirst);
  m_encrypted = true;
}

void X1Socket::Encipher(const uint8_t* data, int length) {
  if (m_workBuffer) m_sendCipher.Apply(data, m_workBuffer.get(), static_cast<size_t>(length));
}

void X1Socket::Decipher(int length, uint8_t* destination) {
  if (m_workBuffer && length > 0) m_receiveCipher.Apply(m_workBuffer.get(), destination, static_cast<size_t>(length));
}
