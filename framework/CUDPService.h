#pragma once
// A service that receives datagrams on one UDP port, on a thread of its own.
// Its socket is created on that thread, so the socket layer posts the
// socket's read events there (0x403), and so do the sockets its protocol
// creates while handling a datagram. Its conversations are CUDPSession
// objects kept in a table keyed by a 32-bit value.
//
// Ownership: the service manager owns the service; the service's thread does
// not (Terminate stops the thread and returns; the owner destroys the
// object). The table owns its sessions: DropSession destroys them, and the
// thread's end ends and destroys every session left.
// Threads: Listen, Stop and Restart may be called from any thread: they run
// on the service's thread (the caller waits for them). The table is guarded
// by SessionsLock(); it is taken before any machine's lock, never after.
// Every concrete service calls EndServiceThread() first in its destructor, so
// that the thread never runs on a half-destroyed object.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/CService.h"
#include "net/X1Socket.h"

class CUDPSession;

class CUDPService : public CService {
 public:
  // Listen or Stop handed to the service's thread (wParam: the call).
  static constexpr uint32_t kControlMessage = 0x0412;
  // How long a caller waits for its Listen or Stop on the service's thread,
  // and Terminate for the thread's end.
  static constexpr uint32_t kControlWaitMs = 30000;
  // The receive buffer asked for the service's socket.
  static constexpr int kReceiveBufferBytes = 1 << 20;

  CUDPService();
  CUDPService(uint32_t portNumber, const std::string& name, const std::string& description, bool critical);
  ~CUDPService() override;

  const char* GetClassName() const override { return "CUDPService"; }

  // Starts the service's thread, which listens when the service is enabled.
  void Start() override;
  // Stops the thread (the service stops and its sessions end there) and
  // waits for it.
  void Terminate() override;
  void Listen() override;
  void Stop() override;

  // Files the session under its key; a session already there under that key
  // is ended and destroyed.
  virtual void AddSession(std::unique_ptr<CUDPSession> session);
  // Removes the session from the table and destroys it. A session that is
  // not in the table belongs to someone else and is left alone.
  virtual void DropSession(CUDPSession* session);
  // The session filed under the key, or null; hold SessionsLock() while
  // using it.
  CUDPSession* FindSession(uint32_t key);
  std::recursive_mutex& SessionsLock() { return m_sessionsLock; }
  size_t SessionCount();

  // The port the socket is bound to, 0 when none (useful when the service
  // asked for port 0). Any thread.
  uint16_t BoundPort() const { return m_boundPort.load(); }

 protected:
  virtual void OnThreadStart() {}
  virtual void OnThreadEnd() {}
  // A read event of the service's socket or of a socket the protocol created
  // on the service's thread.
  virtual void OnRead(uint32_t /*handle*/) {}
  // Any other message posted to the service's thread.
  virtual void OnServiceMessage(const platform::Message& /*message*/) {}

  // Ends the thread and waits for it; safe to call more than once.
  void EndServiceThread();
  bool OnServiceThread() const;
  // Sends a datagram from the service's socket (replies to clients); false
  // when the service has no socket.
  bool SendFromService(const void* data, int length, uint16_t port, const std::string& host);

  std::unique_ptr<X1Socket> m_socket;  // the service thread's

 private:
  bool InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  void OnThreadMessage(const platform::Message& message) override;

  void DoListen();
  void DoStop();
  // Runs the call on the service's thread and waits for it.
  void RunOnServiceThread(const std::function<void()>& call);
  void CheckSessionTimeout(uint32_t key, uint64_t serial);
  void DropSessionMessage(uint32_t key, uint64_t serial);
  void EndAllSessions();

  std::atomic<bool> m_threadStarted{false};
  std::atomic<uint16_t> m_boundPort{0};
  std::recursive_mutex m_sessionsLock;
  std::map<uint32_t, std::unique_ptr<CUDPSession>> m_sessions;  // guarded by m_sessionsLock
};
