#include "framework/CTCPService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "engine/store/SettingsStore.h"
#include "framework/CEngineLink.h"
#include "framework/CTwoEndTCPSession.h"
#include "logging/LogTimeStamp.h"
#include "net/X1Socket.h"
#include "platform/CArchive.h"

namespace {

// The socket layer hands callbacks a 32-bit value, not a pointer, so
// listeners are found by a number of their own. Lock order: the listeners
// lock, then a service's accept lock; the listeners lock is held only to
// find a service and take its accept lock, never across an accept or the
// start of a session.
std::mutex g_listenersLock;
std::map<uint32_t, CTCPService*> g_listeners;  // guarded by g_listenersLock
uint32_t g_nextListenerId = 1;                 // guarded by g_listenersLock

uint32_t AddListener(CTCPService* service) {
  std::lock_guard lock(g_listenersLock);
  const uint32_t id = g_nextListenerId++;
  g_listeners[id] = service;
  return id;
}

}  // namespace

CTCPService::CTCPService() : m_listenerId(AddListener(this)) {}

CTCPService::CTCPService(uint32_t portNumber, const std::string& name, const std::string& description,
                         bool critical)
    : CService(portNumber, name, description, critical), m_listenerId(AddListener(this)) {}

CTCPService::~CTCPService() {
  {
    std::lock_guard lock(g_listenersLock);
    g_listeners.erase(m_listenerId);
  }
  // No accept can find the service from here on; one in progress ends first.
  std::lock_guard accepting(m_acceptLock);
  CloseSocket();
}

void CTCPService::Start() {
  if (m_enabled) Listen();
}

void CTCPService::Terminate() { Stop(); }

void CTCPService::Listen() {
  if (!m_enabled || m_running == kRunning) return;
  try {
    m_socket = std::make_unique<X1Socket>();
    m_socket->SetCallback(&CTCPService::AcceptCallback, m_listenerId);
    m_socket->Create(X1Socket::kStream);
    m_socket->SetEventMask(X1Socket::kEventAccept);
    m_socket->EnableNotifications();
    // Every listener may bind over connections of an earlier run that linger in
    // TIME_WAIT, so that a restarted engine serves at once. On this platform
    // that never lets a second listener take a port in use, which a critical
    // service asks no more of.
    const int on = 1;
    ::setsockopt(static_cast<int>(m_socket->GetHandle()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    m_socket->Bind(static_cast<uint16_t>(m_portNumber), m_interfaceChosen ? m_interfaceAddress.c_str() : nullptr);
    {
      // Bound to one address, the listener's connections all have it as
      // their own: sessions need not ask for it.
      std::string bound = m_socket->GetLocalAddress();
      if (bound == "0.0.0.0") bound.clear();
      std::lock_guard accepting(m_acceptLock);
      m_boundAddress = std::move(bound);
    }
    // The platform's largest backlog, so that a burst of clients is queued
    // rather than refused.
    m_socket->Listen(SOMAXCONN);
    m_listeningPort = m_socket->GetLocalPort();
    m_running = kRunning;
    Log(kLogServiceEvents, "Service started");
  } catch (const X1SocketException& e) {
    Log(kLogErrors, "Service failed startup " + e.message);
    Stop();
    m_running = kFailedToStart;
  }
}

void CTCPService::Stop() {
  {
    std::lock_guard accepting(m_acceptLock);
    CloseSocket();
  }
  m_running = kNotRunning;
  Log(kLogServiceEvents, "Service stopped");
}

void CTCPService::CloseSocket() {
  m_listeningPort = 0;
  if (!m_socket) return;
  try {
    m_socket->Close();
  } catch (const X1SocketException&) {
    // The descriptor is released even when close reports an error, and a
    // listener that goes has nothing left to tell a client.
  }
  m_socket.reset();
}

uint16_t CTCPService::ListeningPort() const { return m_listeningPort; }

void CTCPService::SaveSettings(const std::string& section) {
  CService::SaveSettings(section);
  WriteNumber(section, "ConnectMethod", m_connectMethod);
  WriteText(section, "ProxyServer", m_proxyServer);
  WriteNumber(section, "ProxyPort", m_proxyPort);
  WriteText(section, "SOCKS4Password", m_socks4Password);
}

void CTCPService::LoadSettings(const std::string& section) {
  CService::LoadSettings(section);
  m_connectMethod = ReadNumber(section, "ConnectMethod", 0);
  m_proxyServer = ReadText(section, "ProxyServer", "");
  m_proxyPort = ReadNumber(section, "ProxyPort", 0);
  m_socks4Password = ReadText(section, "SOCKS4Password", "");
}

void CTCPService::Serialize(CArchive& archive) {
  CService::Serialize(archive);
  archive.Transfer(m_connectMethod);
  archive.Transfer(m_proxyServer);
  archive.Transfer(m_proxyPort);
  archive.Transfer(m_socks4Password);
}

std::unique_ptr<CTCPSession> CTCPService::CreateSession(uint32_t /*acceptedHandle*/) { return nullptr; }

void CTCPService::AcceptCallback(uint32_t userValue, X1Socket* /*socket*/, uint32_t event) {
  if (event != X1Socket::kEventAccept) return;
  CTCPService* service = nullptr;
  std::unique_lock<std::recursive_mutex> accepting;
  {
    std::lock_guard lock(g_listenersLock);
    const auto it = g_listeners.find(userValue);
    if (it == g_listeners.end()) return;
    service = it->second;
    // Taken before the listeners lock is let go, so that the service's
    // destruction, which removes it under that lock first, waits for this
    // accept to end.
    accepting = std::unique_lock(service->m_acceptLock);
  }
  service->OnAcceptEvent();
}

void CTCPService::OnAcceptEvent() {
  if (!m_socket) return;
  uint32_t handle = X1Socket::kInvalidSocket;
  CTCPSession::AcceptedEnds accepted;
  try {
    handle = m_socket->Accept(accepted.peerAddress, accepted.peerPort);
    accepted.known = true;
    accepted.localAddress = m_boundAddress;
  } catch (const X1SocketException& e) {
    if (X1Socket::IsOutOfResources(e.code)) {
      PauseAccepts(e);
    } else {
      Log(kLogErrors, "Caught CException in CTCPServiceSocketCallback()");
    }
    return;
  } catch (...) {
    Log(kLogErrors, "Caught unknown exception in CTCPServiceSocketCallback()");
    return;
  }
  if (m_acceptPauseMs != 0) {
    if (m_shortageLogged) {
      Log(kLogErrors, "Accepting connections again after " + std::to_string(m_failedAccepts) + " failed accepts");
    }
    m_acceptPauseMs = 0;
    m_failedAccepts = 0;
  }
  try {
    std::unique_ptr<CTCPSession> session;
    std::string refusal;
    {
      // A console may be changing the settings on its own thread; a session
      // (made by the service's class, which may copy settings of its own)
      // gets either the old or the new settings, never a mixture.
      std::lock_guard settings(SettingsLock());
      refusal = SessionRefusal();
      if (refusal.empty()) {
        session = CreateSession(handle);
        if (!session) {
          X1Socket refused;
          refused.Attach(handle);
          refused.Close();
          return;
        }
        ++*m_liveSessions;
        session->m_serviceSessions = m_liveSessions;
        session->m_accepted = std::move(accepted);
        session->SetNonProxyRequest(*this);
        session->TakeAccessRight(*this);
        session->TakeLogFile(*this);
        session->TakeCounters(*this);
        session->SetTimeout(m_timeOutSessions != 0, m_sessionTimeout);
        if (auto* relay = dynamic_cast<CTwoEndTCPSession*>(session.get())) {
          relay->m_connectMethod = m_connectMethod;
          relay->m_proxyServer = m_proxyServer;
          relay->m_proxyPort = m_proxyPort;
          relay->m_socks4UserId = m_socks4Password;
        }
      }
    }
    if (!refusal.empty()) {
      RefuseConnection(handle, refusal);
      return;
    }
    CTCPSession::StartSession(std::move(session));
  } catch (const std::exception&) {
    Log(kLogErrors, "Caught CException in CTCPServiceSocketCallback()");
  } catch (...) {
    Log(kLogErrors, "Caught unknown exception in CTCPServiceSocketCallback()");
  }
}

void CTCPService::PauseAccepts(const X1SocketException& failure) {
  m_acceptPauseMs = m_acceptPauseMs == 0 ? kFirstAcceptPauseMs : std::min(m_acceptPauseMs * 2, kLongestAcceptPauseMs);
  ++m_failedAccepts;
  // One line when a shortage begins, not one per try; a shortage that comes
  // back at once is not announced again within the interval.
  const auto now = std::chrono::steady_clock::now();
  if (m_failedAccepts == 1) m_shortageLogged = false;
  if (m_failedAccepts == 1 && (m_lastShortageLog == std::chrono::steady_clock::time_point{} ||
                               now - m_lastShortageLog >= kShortageLogInterval)) {
    m_lastShortageLog = now;
    m_shortageLogged = true;
    Log(kLogErrors, "Cannot accept connections (" + failure.message + ") - pausing accepts for " +
                        std::to_string(kFirstAcceptPauseMs) + " ms, up to " + std::to_string(kLongestAcceptPauseMs) +
                        " ms while it lasts");
  }
  m_socket->PauseAccept(m_acceptPauseMs);
}

std::string CTCPService::SessionRefusal() const {
  const uint32_t live = m_liveSessions->load();
  if (m_limitSessions != 0 && live >= m_sessionLimit) {
    return "the service's limit of " + std::to_string(m_sessionLimit) + " sessions is reached";
  }
  CEngineLink* link = CEngineLink::Get();
  const uint32_t bound = link ? link->LiveSessionLimit() : 0;
  if (bound == 0) return {};
  if (static_cast<uint32_t>(CSession::LiveSessionCount()) >= bound) {
    return "the engine's limit of " + std::to_string(bound) + " live sessions is reached";
  }
  // A quarter of the engine's sessions stays for the other services, so that
  // a flood on one port does not shut the others out.
  const uint32_t share = bound - bound / 4;
  if (live >= share) {
    return "the service holds " + std::to_string(live) + " of the engine's " + std::to_string(bound) +
           " live sessions";
  }
  return {};
}

std::string CTCPService::TakeRefusalReport(std::shared_ptr<CLogFile>& file) {
  std::lock_guard accepting(m_acceptLock);
  if (m_refusalsNotLogged == 0 || std::chrono::steady_clock::now() - m_lastRefusalLog < kAcceptLogInterval) return {};
  const std::string text = std::to_string(m_refusalsNotLogged) + " more sessions refused since the last line";
  m_refusalsNotLogged = 0;
  m_lastRefusalLog = std::chrono::steady_clock::now();
  file = LogFile();
  if (!file || !(m_logOptions & kLogErrors)) return {};
  return FormatLogLine(kLogErrors, LogTimeStamp(), text);
}

void CTCPService::RefuseConnection(uint32_t handle, const std::string& why) {
  const int fd = static_cast<int>(handle);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char client[INET_ADDRSTRLEN] = "unknown";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    inet_ntop(AF_INET, &peer.sin_addr, client, sizeof client);
  }
  const std::string text = BusyText();
  // A fresh connection takes a short text at once; a client that does not
  // read it is not waited for.
  if (!text.empty()) (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Closing with the client's request unread would reset the connection,
  // which may discard the text before the client reads it.
  char drain[4096];
  for (int i = 0; i < 16 && ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastRefusalLog < kAcceptLogInterval) {
    ++m_refusalsNotLogged;
    return;
  }
  std::string line = std::string("Session from ") + client + " refused - " + why;
  if (m_refusalsNotLogged != 0) {
    line += " (" + std::to_string(m_refusalsNotLogged) + " more refused since the last line)";
  }
  m_refusalsNotLogged = 0;
  m_lastRefusalLog = now;
  Log(kLogErrors, line);
}
