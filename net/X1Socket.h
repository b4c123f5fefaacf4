#pragma once
// X1Socket: the one socket object of the system, over an IPv4 socket.
//
// Threads. A socket is used by one thread at a time: the thread that
// registered it or, during RecvLine/RecvFixedAmount, the notification thread
// on the blocked caller's behalf. Close may come from another thread while a
// waiting read is in progress: the wait then ends early (see RecvLine); the
// handle passes to the closing thread atomically, so the handle is closed
// once. Abort, BlockedSince and the byte counters are safe from any thread.
//
// Notifications. Create/Attach register the handle with the calling thread, or
// with the object when a callback was set first. Events for a thread arrive as
// messages 0x402 accept, 0x403 read, 0x404 write, 0x405 close (wParam = the
// handle, lParam = 0), taken by that thread's own wait (X1SocketReactor.h).
// Callbacks and the On... handlers run on the thread that constructed the
// first X1Socket of the process (the engine thread).
//
//   HOOK: that thread's message loop must pass every message to
//   X1Socket::DispatchWindowMessage(message) and skip its own handling when it
//   returns true. The engine's loop does; so must any test or tool whose
//   thread builds the first socket and uses callbacks or On... handlers.
//
// Reads never wait; writes block until the data is handed over. Failures throw
// X1SocketException (thrown by value, catch by reference).
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/X1LinkHandshake.h"
#include "net/X1SocketException.h"
#include "net/X1StreamCipher.h"
#include "platform/CObject.h"
#include "platform/ThreadMessage.h"

class X1Socket;
class X1SocketNotifyThread;
namespace platform {
class Event;
}

// Notification function: (user value, the socket, event bit).
using X1SocketCallback = void (*)(uint32_t userValue, X1Socket* socket, uint32_t event);

class X1Socket : public CObject {
 public:
  static constexpr uint32_t kInvalidSocket = 0xFFFFFFFFu;

  // Event bits.
  static constexpr uint32_t kEventRead = 1;
  static constexpr uint32_t kEventWrite = 2;
  static constexpr uint32_t kEventAccept = 8;
  static constexpr uint32_t kEventClose = 32;
  static constexpr uint32_t kSessionMask = kEventRead | kEventClose;  // 33

  // Messages.
  static constexpr uint32_t kMsgSocketEvent = 0x401;  // to the window thread
  static constexpr uint32_t kMsgAccept = 0x402;
  static constexpr uint32_t kMsgRead = 0x403;
  static constexpr uint32_t kMsgWrite = 0x404;
  static constexpr uint32_t kMsgClose = 0x405;

  // Socket types for Create.
  static constexpr int kStream = 1;
  static constexpr int kDatagram = 2;

  // I/O modes.
  static constexpr int kDirectMode = 1;
  static constexpr int kOverlappedMode = 2;

  // RecvLine ends with code 10040 when no line feed has come within this many
  // bytes; a peer cannot make a line grow without bound.
  static constexpr size_t kMaxLineLength = 64 * 1024;
  // The encrypted link's cipher buffer; encrypted writes and reads go through
  // it in pieces of this size.
  static constexpr int kWorkBufferSize = 8192;
  // Printf formats into a buffer of this size; longer output is cut.
  static constexpr int kPrintfBufferSize = 8096;

  // Starts the notification machinery on the first construction in the
  // process (may throw X1SocketException then); takes the default I/O mode.
  X1Socket();
  X1Socket(const X1Socket&) = delete;
  X1Socket& operator=(const X1Socket&) = delete;
  // Closes a valid handle; never throws.
  ~X1Socket() override;

  const char* GetClassName() const override { return "X1Socket"; }

  // The I/O mode new sockets take (the engine's socket I/O mode: 1 until the
  // service selects 2 before any service starts).
  static void SetDefaultIOMode(int mode);
  static int GetDefaultIOMode();
  // How long a connect may take before it fails with 10060 (0: as long as
  // the system tries). Any thread; read at each connect.
  static constexpr uint32_t kDefaultConnectTimeoutMs = 30000;
  static void SetDefaultConnectTimeout(uint32_t milliseconds);
  static uint32_t GetDefaultConnectTimeout();
  // For the next Connect only: the connection the connect is made for.
  // When it fails or is shut down both ways while the connect waits, or,
  // with `endOfInputEnds`, when its peer ends its input, the connect gives up
  // with ClientGoneText and code 0.
  void WatchClientWhileConnecting(uint32_t clientHandle, bool endOfInputEnds);
  static std::string ClientGoneText();

  // The window procedure: consumes 0x401 (returns true), leaves every other
  // message (false). Call on the thread that built the first socket.
  static bool DispatchWindowMessage(const platform::Message& message);

  void Create(int type);
  void Bind(uint16_t port, const char* address = nullptr);  // dotted address only
  void Listen(int backlog);
  // An accept that fails for want of descriptors or buffers (IsOutOfResources)
  // leaves accept notifications off: call PauseAccept, on the thread that
  // runs the callbacks, to have them back after a while. The handle comes
  // non-blocking, as the notifications its owner enables want it (this
  // object's own calls do not depend on the mode); the second form also
  // gives the peer's address (network order) and port.
  uint32_t Accept();
  uint32_t Accept(uint32_t& peerAddress, uint16_t& peerPort);
  void PauseAccept(uint32_t delayMs);
  static bool IsOutOfResources(int code);
  void Close();
  // Shuts the connection down both ways, from any thread, so that a write or
  // connect blocked on it fails at once and its owner ends it on its own
  // thread. Nothing when the handle is closed or being closed.
  void Abort();
  // Ends the sending direction (the peer reads the end of the stream); the
  // receiving direction stays open. Throws on failure.
  void ShutdownSend();

  // Virtual operations, in their fixed order.
  // Waits at most the default connect time (SetDefaultConnectTimeout), then
  // throws 10060; ends early as WatchClientWhileConnecting asks.
  virtual void Connect(const std::string& host, uint16_t port);
  // Adopts a handle (from Accept) and registers it as Create does; never throws.
  virtual void Attach(uint32_t handle);
  // Attach for a handle that Accept gave with its peer: a non-blocking
  // stream whose type, mode and peer need not be asked of the kernel.
  void AttachAccepted(uint32_t handle, uint32_t peerAddress, uint16_t peerPort);
  virtual int Send(const void* data, int length);
  // No host: the limited broadcast address 255.255.255.255.
  virtual int SendTo(const void* data, int length, uint16_t port, const char* host = nullptr);
  // Return what is queued now (at most size), 0 when nothing is; never wait.
  virtual int Recv(void* buffer, int size);
  virtual int RecvFrom(void* buffer, int size, std::string& host, uint16_t& port);
  virtual int Peek(void* buffer, int size);
  // Fall-back receivers of notifications when no callback is set; run on the
  // window thread.
  virtual void OnAccept() {}
  virtual void OnReceive() {}
  virtual void OnSend() {}
  virtual void OnClose() {}

  int Available();
  int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Sends the whole file from its start in 64 KiB pieces; a file read failure
  // ends it quietly, a socket failure throws.
  void SendFile(int fileDescriptor);

  // Waiting reads, served by the notification thread. The calling thread
  // blocks up to the time-out (code 0 and the configured or default text on
  // expiry). A close by the peer ends the wait early with what has come and
  // leaves 0x405 in the caller's queue; so does Close from another thread.
  // RecvLine returns the line with its line feed, or without one when the
  // connection closed first; past kMaxLineLength bytes it throws 10040.
  int RecvLine(std::string& line, uint32_t timeoutMs);
  // Returns the count received: less than `count` only when the connection
  // closed or failed first.
  int RecvFixedAmount(void* buffer, int count, uint32_t timeoutMs);

  std::string GetLocalAddress();
  uint16_t GetLocalPort();
  // Address (network order) and port of the local end from one query.
  void GetLocalName(uint32_t& address, uint16_t& port);
  std::string GetPeerAddress();
  uint16_t GetPeerPort();

  // Call before Create/Attach.
  void SetCallback(X1SocketCallback callback, uint32_t userValue);
  void SetEventMask(uint32_t mask);
  void EnableNotifications();
  void DisableNotifications();

  // The encrypted link. SetEncryption (client type, server user mode, user
  // name, password) prepares it: a client's Connect then logs in and turns
  // the cipher on; a server calls ServerHandshake on the accepted socket,
  // with `lookup` finding the accounts of user mode 0. Both throw
  // X1SocketException with the link's codes and leave the socket plain on
  // failure; afterwards every byte of Send/SendTo/Recv/RecvFrom is
  // enciphered. A piece that cannot be written whole closes the socket, so
  // the two keystreams never fall out of step.
  void SetEncryption(uint8_t clientType, int32_t serverUserMode, const std::string& userName,
                     const std::string& password);
  void ServerHandshake(const X1LinkUserLookup& lookup = {});
  void SetSendKey(const X1StreamCipher::Key& key) { m_sendCipher.SetKey(key); }
  void SetReceiveKey(const X1StreamCipher::Key& key) { m_receiveCipher.SetKey(key); }
  // True once a handshake succeeded: bytes are enciphered and cannot be
  // moved without passing through this object (no zero-copy relaying).
  bool IsEncrypted() const { return m_encrypted; }
  // The user name the handshake established.
  const std::string& GetLinkUserName() const { return m_userName; }

  uint32_t GetHandle() const { return m_hSocket.load(std::memory_order_relaxed); }
  uint32_t GetEventMask() const { return m_eventMask; }
  bool IsArmed() const { return m_armed; }
  bool IsConnected() const { return m_connected.load(std::memory_order_relaxed); }
  int GetIOMode() const { return m_ioMode; }
  // Chooses this socket's transfer mode (kOverlappedMode puts a deadline on
  // every write). The socket's own thread.
  void SetIOMode(int mode) { m_ioMode = mode; }
  int64_t GetBytesSent() const { return m_bytesSent; }
  int64_t GetBytesReceived() const { return m_bytesReceived; }
  // True while the bytes on the wire are the bytes the caller sends and
  // receives (no encryption configured), so they may be moved between
  // sockets without being looked at (X1SocketRelay).
  bool IsPlain() const { return !m_encryptOnConnect && !m_encrypted && !m_workBuffer; }
  // The millisecond tick at which the thread using the socket began to wait
  // in a write or a connect, or last saw such a wait make progress; 0 while
  // it waits in neither.
  uint32_t BlockedSince() const { return m_blockedSince.load(std::memory_order_relaxed); }

 private:
  friend class X1SocketReactor;
  friend class X1SocketNotifyThread;
  friend class X1SocketRelay;

  void RegisterHandle();
  int RawWrite(const uint8_t* data, int length);
  // The limit of a write of `length` bytes: overlapped mode's 10 s plus
  // 10 ms a byte; none in direct mode (`limited` false).
  std::chrono::steady_clock::time_point WriteDeadline(int length, bool& limited);
  // Waits until the handle takes more bytes, marked as blocked; throws 10060
  // past the deadline.
  void WaitWritable(std::chrono::steady_clock::time_point deadline, bool limited);
  // A connection error an earlier read took, thrown by the next write.
  void ThrowTakenError();
  int RawRead(void* buffer, int size, bool peek);
  int SendDatagram(const uint8_t* data, int length, uint16_t port, const char* host);
  bool IsStream();
  void SetBlocking(bool blocking);
  void ForgetHandleState();
  void LearnPeer();
  void RestoreNotifications(uint32_t handle, bool wasArmed, bool setSessionMask);
  enum class WaitOutcome { kDone, kTimedOut, kCancelled };
  // The course both waiting reads share: the handle goes to the notification
  // thread with the waiter that `add` enters, that thread takes the first
  // look, the caller waits on `event`, and `withdraw` (true: the waiter was
  // still pending) decides the outcome before the handle comes back.
  WaitOutcome WaitWithNotifyThread(uint32_t handle, uint32_t timeoutMs, platform::Event& event,
                                   const std::function<void(X1SocketNotifyThread&)>& add,
                                   const std::function<bool(X1SocketNotifyThread&)>& withdraw,
                                   const bool& cancelled, bool setSessionMask);

  void ClientHandshake();
  // Turns the cipher on with the keys of a finished handshake.
  void StartCipher(const X1LinkHandshake::Outcome& outcome, bool server);
  void Encipher(const uint8_t* data, int length);
  void Decipher(int length, uint8_t* destination);

  // Atomic: Close may come from another thread, and whoever swaps it to
  // invalid first is the one that closes the descriptor.
  std::atomic<uint32_t> m_hSocket{kInvalidSocket};
  X1SocketCallback m_callback = nullptr;
  uint32_t m_callbackData = 0;
  uint32_t m_eventMask = 0;
  bool m_armed = true;  // true before anything is enabled, as the first write expects
  int m_ioMode;
  std::atomic<bool> m_connected{false};
  std::atomic<uint32_t> m_blockedSince{0};
  uint32_t m_connectWatch = kInvalidSocket;  // WatchClientWhileConnecting, for one Connect
  bool m_connectWatchEOF = false;
  uint32_t m_overlappedTimeout = 0;
  // 64-bit: long relays pass 2 GiB. Atomic: the machine books a session's
  // counts from another thread when it is destroyed under a running session.
  std::atomic<int64_t> m_bytesSent{0};
  std::atomic<int64_t> m_bytesReceived{0};

  // What is known of the current handle, learnt once rather than asked of the
  // kernel on every call; forgotten whenever the handle changes.
  int m_socketType = 0;        // SOCK_STREAM or SOCK_DGRAM; 0 until known
  int m_blockingState = -1;    // 1 blocking, 0 non-blocking, -1 until known
  bool m_peerKnown = false;
  // A connection error a read took from the kernel: the next write reports
  // it, as the kernel would have had the read left it there.
  int m_takenError = 0;
  // The last read of a stream found its end (or the connection failed), so
  // a relay need not ask the kernel again whether it has ended.
  bool m_streamEnded = false;
  uint32_t m_peerAddress = 0;  // network order
  uint16_t m_peerPort = 0;     // host order

  // Encrypted link state.
  bool m_encryptOnConnect = false;
  bool m_encrypted = false;
  int32_t m_serverUserMode = 0;
  std::unique_ptr<uint8_t[]> m_workBuffer;  // kWorkBufferSize bytes once encryption is configured
  std::string m_userName;
  std::string m_password;
  std::string m_challenge;
  uint8_t m_clientType = 0;
  X1StreamCipher m_sendCipher;
  X1StreamCipher m_receiveCipher;
};
