/*
 * Forwards datagrams from many senders through one session per sender. OnRead tells the service's
 * own socket apart from a session's destination socket. ReadFromClients receives into the shared
 * m_buffer, finds or creates the sender's session through m_senders, and sends the datagram on
 * that session's connected destination socket. ReadFromDestination finds the session by socket
 * handle and sends each reply back to the sender from the service's port. AddSession and
 * DropSession keep m_senders in step with the session table, under its lock.
 */
#include "gateways/CUDPMappingService.h"

#include "framework/CEngineLink.h"
#include "gateways/CUDPMappingSession.h"

CUDPMappingService::CUDPMappingService()
    : CUDPService(0, "UDP Mapping service", "UDP Mapping service", false),
      m_mappings(std::make_shared<CMappings>()),
      m_buffer(std::make_unique<uint8_t[]>(kBufferSize)) {}

// Stops the service thread first, so no read runs while m_senders, m_buffer and the mappings are
// destroyed.
CUDPMappingService::~CUDPMappingService() { EndServiceThread(); }

void CUDPMappingService::SaveSettings(const std::string& section) {
  CUDPService::SaveSettings(section);
  m_mappings->SaveToRegistry(section + "\\Mappings");
}

void CUDPMappingService::LoadSettings(const std::string& section) {
  CUDPService::LoadSettings(section);
  m_mappings->LoadFromRegistry(section + "\\Mappings");
}

void CUDPMappingService::AddSession(std::unique_ptr<CUDPSession> session) {
  if (!session) return;
  std::lock_guard lock(SessionsLock());
  // Filed under the sender's key before the table takes ownership of the session.
  m_senders[static_cast<CUDPMappingSession&>(*session).m_senderKey] = static_cast<CUDPMappingSession*>(session.get());
  CUDPService::AddSession(std::move(session));
}

void CUDPMappingService::DropSession(CUDPSession* session) {
  if (!session) return;
  {
    std::lock_guard lock(SessionsLock());
    const auto it = m_senders.find(static_cast<CUDPMappingSession*>(session)->m_senderKey);
    // Erases the entry only when it is this session, so a newer session filed under the same key
    // is kept.
    if (it != m_senders.end() && it->second == session) m_senders.erase(it);
    // Falling below the bound rearms the one-time limit log line.
    if (m_senders.size() < kMaxSessions) m_limitLogged = false;
  }
  CUDPService::DropSession(session);
}

void CUDPMappingService::OnRead(uint32_t handle) {
  try {
    // The service socket carries the senders' datagrams; any other handle is a session's
    // destination socket.
    if (m_socket && handle == m_socket->GetHandle()) {
      ReadFromClients();
    } else {
      ReadFromDestination(handle);
    }
  } catch (const X1SocketException& e) {
    Log(kLogErrors, "Caught socket exception in CUDPMappingService::OnRead() " + e.message + " - ignoring");
  } catch (...) {
    Log(kLogErrors, "Caught unknown exception in CUDPMappingService::OnRead() - ignoring");
  }
}

void CUDPMappingService::ReadFromClients() {
  for (int i = 0; i < kReadsPerEvent && m_socket; ++i) {
    std::string host;
    uint16_t port = 0;
    m_lastRead = m_socket->RecvFrom(m_buffer.get(), kBufferSize, host, port);
    // When nothing more is queued, the burst ends early.
    if (m_lastRead <= 0) return;
    // E.g. a sender at port 5000 is filed as its address followed by ":5000".
    const std::string key = host + ":" + std::to_string(port);
    std::lock_guard lock(SessionsLock());
    CUDPMappingSession* session = nullptr;
    if (const auto it = m_senders.find(key); it != m_senders.end()) {
      session = it->second;
    } else if (m_senders.size() >= kMaxSessions) {
      if (!m_limitLogged) {
        m_limitLogged = true;
        Log(kLogErrors, "Session limit of " + std::to_string(kMaxSessions) +
                            " senders reached - datagrams of new senders are dropped");
      }
      continue;
    } else {
      session = CreateSenderSession(host, port, key);
    }
    // A refused sender's session stays filed until its end is processed;
    // what it sends meanwhile goes nowhere.
    if (!session || session->Ended()) continue;
    session->Touch();
    session->m_bytesReceivedFromClient += static_cast<uint32_t>(m_lastRead);
    try {
      session->SendToDestination(m_buffer.get(), m_lastRead);
    } catch (const X1SocketException& e) {
      // One datagram the destination refused (an earlier one drew a port
      // unreachable); the sender's next datagram tries again.
      Log(kLogErrors, "Caught socket exception in CUDPMappingService::OnRead() " + e.message + " - ignoring");
    }
  }
}

CUDPMappingSession* CUDPMappingService::CreateSenderSession(const std::string& host, uint16_t port,
                                                            const std::string& key) {
  auto owned = std::make_unique<CUDPMappingSession>(*this);
  {
    // A console may be changing the settings on its own thread.
    std::lock_guard settings(SettingsLock());
    // The session takes the service's access right, log file, counters and time-out while the
    // settings lock is held.
    owned->TakeAccessRight(*this);
    owned->TakeLogFile(*this);
    owned->TakeCounters(*this);
    owned->SetTimeout(m_timeOutSessions != 0, m_sessionTimeout);
  }
  owned->m_clientAddress = host;
  owned->m_clientPort = port;
  owned->m_senderKey = key;
  // The destination socket is opened first, so its handle is already the session's key when the
  // session is registered and filed.
  owned->OpenDestinationSocket();
  owned->Register();
  CUDPMappingSession* session = owned.get();
  AddSession(std::move(owned));
  session->AuditLog(16, "%s", "");
  session->ServiceLog(kLogSessionCreated, "%s", "");
  // Once filed, the session is not destroyed here; each failure below returns null and this
  // datagram is dropped.
  if (!session->CheckAccess(1)) return nullptr;

  CHostPort destination;
  if (!m_mappings->FindDestination(*session, destination)) {
    session->ServiceLog(kLogFailedAuthorisation, "No mapping or default not allowed - terminating");
    session->End(CSession::kExitFailed);
    return nullptr;
  }
  session->m_destinationHost = destination.m_host;
  session->m_destinationPort = destination.m_port;
  try {
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*session);
    session->ConnectDestination(destination.m_host, destination.m_port);
  } catch (const X1SocketException& e) {
    // Unconnected, every datagram of the sender would fail alike; the
    // session ends and the sender's next datagram tries afresh.
    session->ServiceLog(kLogErrors, "Caught socket exception in CUDPMappingService::OnRead() %s - ignoring",
                        e.message.c_str());
    session->End(CSession::kExitFailed);
    return nullptr;
  }
  // E.g. "UDPMapping: <sender>:5000 -> <host>:53", naming the sender and the destination.
  session->m_description = "UDPMapping: " + key + " -> " + destination.m_host + ":" +
                           std::to_string(static_cast<uint32_t>(destination.m_port));
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SendEvent(74, session->m_clientAddress, std::to_string(session->m_sessionNumber.load()),
                    session->m_description);
  }
  session->AuditLog(32, "%s", "");
  session->ServiceLog(kLogRequest, "%s", "");
  return session;
}

void CUDPMappingService::ReadFromDestination(uint32_t handle) {
  // Holding the lock keeps the session from being dropped while its replies are forwarded.
  std::lock_guard lock(SessionsLock());
  auto* session = static_cast<CUDPMappingSession*>(FindSession(handle));
  if (!session) return;
  for (int i = 0; i < kReadsPerEvent; ++i) {
    m_lastRead = session->ReceiveFromDestination(m_buffer.get(), kBufferSize);
    if (m_lastRead <= 0) return;
    session->m_bytesSentToClient += static_cast<uint32_t>(m_lastRead);
    // Replies leave from the service's port, the one the sender addressed, so to the sender they
    // come from where it sent.
    SendFromService(m_buffer.get(), m_lastRead, static_cast<uint16_t>(session->m_clientPort),
                    session->m_clientAddress);
    session->Touch();
  }
}

// The mappings follow the service's own values in the archive.
void CUDPMappingService::Serialize(CArchive& archive) {
  CUDPService::Serialize(archive);
  m_mappings->Serialize(archive);
}
