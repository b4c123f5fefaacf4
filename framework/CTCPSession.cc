/*
 * Runs one client connection as a session on its own thread. StartSession sets the idle deadline
 * and hands the object to a new thread. InitInstance attaches the accepted handle to m_client,
 * registers with the engine link, logs, and serves if access is granted. Run then pumps thread
 * messages, sending socket events to the virtual handlers, until Exit posts the quit message.
 * ClaimTimeout is the only path from the engine tick: it posts a deadline check and aborts the
 * sockets when they are stuck.
 */
#include "framework/CTCPSession.h"

#include <unistd.h>

#include "framework/CEngineLink.h"
#include "framework/CService.h"
#include "platform/Clock.h"
#include "platform/EventRecord.h"

CTCPSession::CTCPSession(uint32_t acceptedHandle) : m_acceptedHandle(acceptedHandle) {}

CTCPSession::~CTCPSession() {
  // A session whose thread never ran still holds the accepted connection.
  if (m_acceptedHandle != X1Socket::kInvalidSocket) ::close(static_cast<int>(m_acceptedHandle));
  // The counter is shared and outlives the service, so this decrement is valid even after the
  // service is gone.
  if (m_serviceSessions) --*m_serviceSessions;
}

void CTCPSession::StartSession(std::unique_ptr<CTCPSession> session) {
  // Begin runs while the caller still holds the session; after the move only the thread owns it.
  session->Begin();
  platform::Thread::Start(std::move(session));
}

bool CTCPSession::InitInstance() {
  try {
    const uint32_t handle = m_acceptedHandle;
    // Cleared before attaching, so the destructor will not close the handle again once m_client
    // holds it.
    m_acceptedHandle = X1Socket::kInvalidSocket;
    if (m_accepted.known) {
      m_client.AttachAccepted(handle, m_accepted.peerAddress, m_accepted.peerPort);
    } else {
      m_client.Attach(handle);
    }
    m_clientAddress = m_client.GetPeerAddress();
    m_clientPort = m_client.GetPeerPort();
    m_localAddress = m_accepted.localAddress.empty() ? m_client.GetLocalAddress() : m_accepted.localAddress;
    // Read before RegisterSession, so event 74 is sent only for a session that had no number
    // before registering.
    const bool numbered = m_sessionNumber != 0;
    if (CEngineLink* link = CEngineLink::Get()) {
      link->RegisterSession(*this);
      if (!numbered) link->SendEvent(74, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
    }
    AuditLog(16, "%s", "");
    ServiceLog(CService::kLogSessionCreated, "%s", "");
    // A failed check skips Serve and never enables notifications, yet the method still returns
    // true.
    if (CheckAccessAtStart()) {
      Serve();
      m_client.SetEventMask(X1Socket::kSessionMask);
      m_client.EnableNotifications();
    }
    return true;
  } catch (const X1SocketException& e) {
    try {
      m_client.Close();
    } catch (...) {
      // The connection has failed already; the error line below says so.
    }
    ServiceLog(CService::kLogErrors, "Caught socket exception in CTCPSession::InitInstance() %s - terminating",
               e.message.c_str());
    // End runs before returning false, so a failed start still leaves the session ended.
    End(kExitFailed);
    return false;
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CTCPSession::InitInstance() - terminating");
    // Ended all the same: a session left registered with its machine would
    // outlive its thread there.
    End(kExitFailed);
    return false;
  }
}

int CTCPSession::Run() {
  try {
    platform::Message message;
    while (PumpMessage(message)) OnThreadMessage(message);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CTCPSession::Run() - terminating");
    End(kExitFailed);
  }
  // Reached after a quit or a caught exception, so OnExit runs either way.
  return ExitInstance();
}

int CTCPSession::ExitInstance() {
  try {
    OnExit();
  } catch (...) {
    const std::string text = platform::ReportCaughtFailure("CTCPSession::ExitInstance()", "terminating");
    ServiceLog(CService::kLogErrors, "%s", text.c_str());
  }
  return 0;
}

// The socket handle travels in wParam; unknown message codes are ignored.
void CTCPSession::OnThreadMessage(const platform::Message& message) {
  const auto handle = static_cast<uint32_t>(message.wParam);
  switch (message.code) {
    case X1Socket::kMsgAccept:
      OnAccept(handle);
      break;
    case X1Socket::kMsgRead:
      OnRead(handle);
      break;
    case X1Socket::kMsgWrite:
      OnSend(handle);
      break;
    case X1Socket::kMsgClose:
      OnClose(handle);
      break;
    case kCheckTimeoutMessage:
      OnCheckTimeout();
      break;
    default:
      break;
  }
}

void CTCPSession::Exit(uint32_t code) { PostThreadMessage(platform::kQuitMessage, code); }

bool CTCPSession::IsOwnAddress(const std::string& address) {
  // Returns false once the client connection has no handle, whatever the address.
  return m_client.GetHandle() != X1Socket::kInvalidSocket && address == m_localAddress;
}

uint32_t CTCPSession::BytesSentToClient() const { return static_cast<uint32_t>(m_client.GetBytesSent()); }
uint32_t CTCPSession::BytesReceivedFromClient() const { return static_cast<uint32_t>(m_client.GetBytesReceived()); }
uint32_t CTCPSession::ClientTraffic() const { return BytesSentToClient() + BytesReceivedFromClient(); }

bool CTCPSession::ClaimTimeout() {
  if (!IsIdle()) return false;
  // m_timeout is in seconds: 30 becomes 30000 ms without progress.
  if (IsBlockedInIO(m_timeout * 1000u)) {
    // Marked first: the session may end on its own thread before the
    // shutdown returns here.
    m_idleAborted = true;
    AbortSockets();
  }
  // Posted whether or not the sockets were aborted, and the result is always false.
  PostThreadMessage(kCheckTimeoutMessage);
  return false;
}

bool CTCPSession::IsBlockedInIO(uint32_t idleMs) const { return SocketBlockedTooLong(m_client, idleMs); }

void CTCPSession::AbortSockets() { m_client.Abort(); }

void CTCPSession::OnCheckTimeout() { CheckTimeout(); }

void CTCPSession::SendToClient(const std::string& text) {
  m_client.Send(text.data(), static_cast<int>(text.size()));
}
