#include "framework/CUDPService.h"

#include <sys/socket.h>

#include <vector>

#include "framework/CUDPSession.h"
#include "platform/Event.h"
#include "platform/EventRecord.h"

namespace {

// A Listen or Stop handed to the service's thread. Shared, so that a caller
// that stops waiting never frees what the thread still uses.
struct ControlCall {
  std::function<void()> body;
  platform::Event done{true, false};
};
using ControlHolder = std::shared_ptr<ControlCall>;

void RunControl(uint64_t wParam) {
  std::unique_ptr<ControlHolder> holder(reinterpret_cast<ControlHolder*>(wParam));
  if (!holder || !*holder) return;
  try {
    (*holder)->body();
  } catch (...) {
    // Listen and Stop report their own failures in the service's log.
  }
  (*holder)->done.Set();
}

}  // namespace

CUDPService::CUDPService() = default;

CUDPService::CUDPService(uint32_t portNumber, const std::string& name, const std::string& description,
                         bool critical)
    : CService(portNumber, name, description, critical) {}

CUDPService::~CUDPService() { EndServiceThread(); }

bool CUDPService::OnServiceThread() const { return platform::GetCurrentThreadId() == ThreadId(); }

void CUDPService::Start() {
  if (m_threadStarted.exchange(true)) return;
  CreateThread();
}

void CUDPService::Terminate() { EndServiceThread(); }

void CUDPService::EndServiceThread() {
  if (!m_threadStarted.load() || !IsRunning()) return;
  PostQuit();
  if (!OnServiceThread()) WaitForEnd();
}

void CUDPService::Listen() {
  if (OnServiceThread()) {
    DoListen();
  } else if (!m_threadStarted.load()) {
    // A service made after start-up (a console's) has no thread yet; its
    // thread listens when it starts.
    Start();
  } else {
    RunOnServiceThread([this] { DoListen(); });
  }
}

void CUDPService::Stop() {
  if (OnServiceThread()) {
    DoStop();
  } else {
    RunOnServiceThread([this] { DoStop(); });
  }
}

void CUDPService::RunOnServiceThread(const std::function<void()>& call) {
  if (!IsRunning()) return;
  auto shared = std::make_shared<ControlCall>();
  shared->body = call;
  auto* holder = new ControlHolder(shared);
  if (!PostThreadMessage(kControlMessage, reinterpret_cast<uint64_t>(holder))) {
    delete holder;
    return;
  }
  shared->done.Wait(kControlWaitMs);
}

void CUDPService::DoListen() {
  if (!m_enabled || m_running == kRunning) return;
  try {
    m_socket = std::make_unique<X1Socket>();
    m_socket->Create(X1Socket::kDatagram);
    m_socket->SetEventMask(X1Socket::kEventRead);
    m_socket->EnableNotifications();
    if (m_critical) {
      const int on = 1;
      if (::setsockopt(static_cast<int>(m_socket->GetHandle()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        Log(kLogErrors, "Could not set re-use address on socket for service " + m_description);
      }
    }
    // Room for a burst of datagrams while the thread is busy; the kernel
    // caps the request at what it allows.
    const int receiveBuffer = kReceiveBufferBytes;
    ::setsockopt(static_cast<int>(m_socket->GetHandle()), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    m_socket->Bind(static_cast<uint16_t>(m_portNumber), m_interfaceChosen ? m_interfaceAddress.c_str() : nullptr);
    m_boundPort = m_socket->GetLocalPort();
    m_running = kRunning;
    Log(kLogServiceEvents, "Service started");
  } catch (const X1SocketException& e) {
    m_running = kFailedToStart;
    Log(kLogErrors, "Service failed startup " + e.message);
  }
}

void CUDPService::DoStop() {
  if (m_socket) {
    try {
      m_socket->Close();
    } catch (const X1SocketException&) {
      // The descriptor is released all the same.
    }
    m_socket.reset();
  }
  m_boundPort = 0;
  m_running = kNotRunning;
  Log(kLogServiceEvents, "Service stopped");
}

bool CUDPService::SendFromService(const void* data, int length, uint16_t port, const std::string& host) {
  // Stopped (or restarting): sessions live on, but nothing can answer.
  if (!m_socket || m_socket->GetHandle() == X1Socket::kInvalidSocket) return false;
  m_socket->SendTo(data, length, port, host.c_str());
  return true;
}

bool CUDPService::InitInstance() {
  try {
    OnThreadStart();
    if (m_enabled) DoListen();
  } catch (...) {
    Log(kLogErrors, platform::ReportCaughtFailure("CUDPService::InitInstance()", "ignoring"));
  }
  return true;
}

int CUDPService::Run() {
  int result = 0;
  platform::Message message;
  for (;;) {
    try {
      if (!PumpMessage(message)) break;
      OnThreadMessage(message);
    } catch (const std::exception&) {
      // One message's failure, in the service's log only: a sender could
      // otherwise fill the system log.
      Log(kLogErrors, "Caught unknown exception in CUDPService::Run() - ignoring");
    } catch (...) {
      // The service stops answering: said beyond its own log, which may be off.
      Log(kLogErrors, platform::ReportCaughtFailure("CUDPService::Run()", "terminating"));
      result = -1;
      break;
    }
  }
  ExitInstance();
  return result;
}

int CUDPService::ExitInstance() {
  // Each step runs even when the one before failed; failures are reported.
  try {
    if (m_socket || m_running != kNotRunning) DoStop();
  } catch (...) {
    platform::ReportCaughtFailure("CUDPService::ExitInstance() stopping", "continuing");
  }
  try {
    EndAllSessions();
  } catch (...) {
    platform::ReportCaughtFailure("CUDPService::ExitInstance() ending sessions", "continuing");
  }
  try {
    OnThreadEnd();
  } catch (...) {
    platform::ReportCaughtFailure("CUDPService::ExitInstance()", "continuing");
  }
  // Calls that will never run now: their callers are released.
  platform::Message left;
  while (Queue().Peek(left, true)) {
    if (left.code == kControlMessage) {
      std::unique_ptr<ControlHolder> holder(reinterpret_cast<ControlHolder*>(left.wParam));
      if (holder && *holder) (*holder)->done.Set();
    }
  }
  return 0;
}

void CUDPService::OnThreadMessage(const platform::Message& message) {
  switch (message.code) {
    case X1Socket::kMsgRead:
      OnRead(static_cast<uint32_t>(message.wParam));
      break;
    case X1Socket::kMsgAccept:
    case X1Socket::kMsgWrite:
    case X1Socket::kMsgClose:
      break;
    case CUDPSession::kCheckTimeoutMessage:
      CheckSessionTimeout(static_cast<uint32_t>(message.wParam), message.lParam);
      break;
    case CUDPSession::kDropSessionMessage:
      DropSessionMessage(static_cast<uint32_t>(message.wParam), message.lParam);
      break;
    case kControlMessage:
      RunControl(message.wParam);
      break;
    default:
      OnServiceMessage(message);
      break;
  }
}

void CUDPService::AddSession(std::unique_ptr<CUDPSession> session) {
  if (!session) return;
  std::unique_ptr<CUDPSession> replaced;
  {
    std::lock_guard lock(m_sessionsLock);
    std::unique_ptr<CUDPSession>& slot = m_sessions[session->m_key];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  // Never destroyed while still attached to its machine.
  if (replaced && !replaced->Ended()) replaced->End(CSession::kExitNormal);
}

void CUDPService::DropSession(CUDPSession* session) {
  if (!session) return;
  std::unique_ptr<CUDPSession> owned;
  {
    std::lock_guard lock(m_sessionsLock);
    const auto it = m_sessions.find(session->m_key);
    if (it == m_sessions.end() || it->second.get() != session) return;
    owned = std::move(it->second);
    m_sessions.erase(it);
  }
  if (!owned->Ended()) owned->End(CSession::kExitNormal);
}

CUDPSession* CUDPService::FindSession(uint32_t key) {
  std::lock_guard lock(m_sessionsLock);
  const auto it = m_sessions.find(key);
  return it == m_sessions.end() ? nullptr : it->second.get();
}

size_t CUDPService::SessionCount() {
  std::lock_guard lock(m_sessionsLock);
  return m_sessions.size();
}

void CUDPService::CheckSessionTimeout(uint32_t key, uint64_t serial) {
  std::lock_guard lock(m_sessionsLock);
  CUDPSession* session = FindSession(key);
  // Checked again here: a datagram since the tick's look makes it busy.
  if (session && session->m_serial == serial) session->CheckTimeout();
}

void CUDPService::DropSessionMessage(uint32_t key, uint64_t serial) {
  CUDPSession* session = nullptr;
  {
    std::lock_guard lock(m_sessionsLock);
    session = FindSession(key);
    if (!session || session->m_serial != serial) return;
  }
  // Only this thread destroys sessions, so the session is still there.
  DropSession(session);
}

void CUDPService::EndAllSessions() {
  std::vector<CUDPSession*> sessions;
  {
    std::lock_guard lock(m_sessionsLock);
    for (auto& [key, session] : m_sessions) sessions.push_back(session.get());
  }
  for (CUDPSession* session : sessions) DropSession(session);
}
