#pragma once
// A session with a client connection, running on a thread of its own.
//
// Ownership: the thread owns the object (StartSession hands it over); the
// object owns the client connection. The object is destroyed on its thread
// after Exit has posted the quit message, so nothing may use it after Exit.
// Threads: everything but ClaimTimeout and Exit runs on the session thread.
// ClaimTimeout only posts a message: the session checks its deadline and ends
// itself on its own thread, so the tick never runs its ending sequence. A
// session thread blocked in a write (a peer that stopped reading) or a connect
// never reads that message: for it the tick also shuts the session's sockets
// down (IsBlockedInIO, AbortSockets), the blocked call fails and the session
// ends on its own thread with its error and traffic lines and the idle exit
// code.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CSession.h"
#include "net/X1Socket.h"

class CTCPSession : public CSession {
 public:
  // Posted by ClaimTimeout; the session checks its deadline on its own thread.
  static constexpr uint32_t kCheckTimeoutMessage = 0x0410;

  explicit CTCPSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);
  ~CTCPSession() override;

  const char* GetClassName() const override { return "CTCPSession"; }

  // Sets the idle deadline and starts the session's thread, which then owns
  // it. A start failure is swallowed (the session and its connection are gone).
  static void StartSession(std::unique_ptr<CTCPSession> session);

  void Exit(uint32_t code) override;
  bool IsOwnAddress(const std::string& address) override;
  uint32_t BytesSentToClient() const override;
  uint32_t BytesReceivedFromClient() const override;
  uint32_t ClientTraffic() const override;
  uint32_t TotalTraffic() const override { return ClientTraffic(); }
  // Posts the check to the session's own thread; never claims the end.
  bool ClaimTimeout() override;
  // Any thread (the tick). Whether a socket of the session has been blocked
  // in a write or connect for `idleMs` without progress, and the shutdown of
  // every socket of the session. The base has the client connection;
  // sessions with more connections add theirs.
  virtual bool IsBlockedInIO(uint32_t idleMs) const;
  virtual void AbortSockets();

  virtual void OnAccept(uint32_t /*handle*/) {}
  virtual void OnRead(uint32_t /*handle*/) {}
  virtual void OnSend(uint32_t /*handle*/) {}
  virtual void OnClose(uint32_t /*handle*/) {}
  virtual void OnCheckTimeout();
  // The access check when the session starts (purpose 1). A protocol whose
  // user is known only after its own login puts the check off until then.
  virtual bool CheckAccessAtStart() { return CheckAccess(1); }

 protected:
  bool InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  void OnThreadMessage(const platform::Message& message) override;

  // Sends text to the client (blocking).
  void SendToClient(const std::string& text);

  uint32_t m_acceptedHandle;
  X1Socket m_client;

 public:
  // The service's count of live sessions, which this one leaves when it is
  // destroyed; none for a session no service started.
  std::shared_ptr<std::atomic<uint32_t>> m_serviceSessions;
  // What the service learnt of the handle when it accepted it (a stream from
  // X1Socket::Accept): its peer, and its local address where the listener's
  // own address fixes it (else empty). A session started otherwise asks.
  struct AcceptedEnds {
    bool known = false;
    uint32_t peerAddress = 0;  // network order
    uint16_t peerPort = 0;
    std::string localAddress;
  };
  AcceptedEnds m_accepted;

 protected:
  std::string m_localAddress;
};
