/*
 * Answers DNS queries on port 53 from the service's thread. ReadQueries turns each datagram into a
 * CDNSSession. A query answered at once is replied to and ended. A query whose look-up is pending
 * is filed in the table under the look-up's handle. When the look-up is done, its message finds
 * the session by that handle, replies and drops it, so the table holds exactly the pending
 * look-ups that MayStartLookup counts.
 */
#include "gateways/CDNSService.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"
#include "gateways/CDNSSession.h"

CDNSService::CDNSService() : CUDPService(53, "DNS server", "DNS server", false) {}

CDNSService::~CDNSService() { EndServiceThread(); }

void CDNSService::SaveSettings(const std::string& section) {
  CUDPService::SaveSettings(section);
  WriteNumber(section, "AllowAutodial", m_allowAutodial);
}

void CDNSService::LoadSettings(const std::string& section) {
  CUDPService::LoadSettings(section);
  // Each query copies this value in ReadQueries, so a change applies from the next query on.
  m_allowAutodial = ReadNumber(section, "AllowAutodial", 1);
}

bool CDNSService::MayStartLookup() {
  // Only sessions with a pending look-up are added to the table, so the count is the pending
  // look-ups. Dropping below the bound re-arms the flag: with 4096 pending, the first refused
  // query logs, later ones stay silent, and once a look-up ends and a query gets through, the next
  // time the bound is reached logs again.
  if (SessionCount() < kMaxPendingLookups) {
    m_limitLogged = false;
    return true;
  }
  if (!m_limitLogged) {
    m_limitLogged = true;
    Log(kLogErrors, "Limit of " + std::to_string(kMaxPendingLookups) +
                        " pending look-ups reached - queries are answered with a server failure");
  }
  return false;
}

void CDNSService::OnRead(uint32_t handle) {
  // Read events of other sockets created on this thread also arrive here; only the service's own
  // socket carries queries.
  if (m_socket && handle == m_socket->GetHandle()) ReadQueries();
}

void CDNSService::Reply(CDNSSession& session) {
  // A dropped query leaves m_length at 0, so nothing is sent; bytes are counted only when the
  // service still had a socket to send from.
  if (session.m_length <= 0) return;
  if (SendFromService(session.m_message.data(), session.m_length, static_cast<uint16_t>(session.m_clientPort),
                      session.m_clientAddress)) {
    session.m_bytesSentToClient += static_cast<uint32_t>(session.m_length);
  }
}

void CDNSService::ReadQueries() {
  // At most kReadsPerEvent datagrams per event; a receive of 0 or fewer bytes ends the loop at
  // once.
  for (int i = 0; i < kReadsPerEvent && m_socket; ++i) {
    auto session = std::make_unique<CDNSSession>(*this);
    bool registered = false;
    try {
      std::string host;
      uint16_t port = 0;
      const int got = m_socket->RecvFrom(session->m_message.data(), static_cast<int>(dns::kMaxMessage), host, port);
      if (got <= 0) return;
      // Not even a header, or a reply: answering either could only start
      // an exchange of errors between two servers.
      if (!dns::IsQuery(session->m_message.data(), static_cast<size_t>(got))) continue;
      session->m_length = got;
      session->m_bytesReceivedFromClient = static_cast<uint32_t>(got);
      session->m_clientAddress = host;
      session->m_clientPort = port;
      {
        // A console may be changing the settings on its own thread.
        std::lock_guard settings(SettingsLock());
        // All settings are copied under one hold of the lock, so a query never sees a mix of old
        // and new values.
        session->TakeAccessRight(*this);
        session->TakeLogFile(*this);
        session->TakeCounters(*this);
        session->SetTimeout(m_timeOutSessions != 0, m_sessionTimeout);
        session->m_allowAutodial = m_allowAutodial;
      }
      // From here the session is attached to a machine, which is why the paths below end it before
      // it is destroyed.
      session->Register();
      registered = true;
      session->AuditLog(16, "%s", "");
      session->ServiceLog(kLogSessionCreated, "%s", "");
      // A refused query gets no reply at all.
      if (!session->CheckAccess(1)) continue;
      // True means a look-up is pending: the table takes ownership under the look-up's handle, and
      // the moved-from pointer is null, so the check after the catch skips it.
      if (session->ProcessQuery()) {
        AddSession(std::move(session));
        continue;
      }
      // An immediate reply, either an error or nothing when the query was dropped.
      Reply(*session);
      session->End(CSession::kExitNormal);
    } catch (const X1SocketException&) {
      // One datagram lost; the next is read as usual.
    } catch (...) {
      Log(kLogErrors, "Caught unknown exception in CDNSService::OnRead() - Ignoring");
    }
    // Never destroyed while its machine still holds it.
    if (registered && session && !session->Ended()) session->End(CSession::kExitFailed);
  }
}

void CDNSService::OnServiceMessage(const platform::Message& message) {
  if (message.code == kLookupDoneMessage) OnAsyncGetHostByName(static_cast<uint32_t>(message.wParam), message.lParam);
}

void CDNSService::OnAsyncGetHostByName(uint32_t handle, uint64_t result) {
  // Sessions are only destroyed on this thread, so the one found stays.
  auto* session = static_cast<CDNSSession*>(FindSession(handle));
  if (!session) return;
  try {
    // For lParam 0x00000003 the error is 0, so the reply is an answer with the first of the three
    // addresses.
    session->LookupCompleted(static_cast<int>((result >> 16) & 0xFFFF));
    Reply(*session);
    session->End(CSession::kExitNormal);
  } catch (const X1SocketException& e) {
    Log(kLogErrors, "Caught Socket exception in CDNSService::OnAsyncGetHostByName() " + e.message + " - Ignoring");
  } catch (...) {
    Log(kLogErrors, "Caught unknown exception in CDNSService::OnAsyncGetHostByName() - Ignoring");
  }
  // Runs after an exception too. On success End has already run, and DropSession ends only a
  // session not yet ended; dropping also frees a place under kMaxPendingLookups.
  DropSession(session);
}

void CDNSService::Serialize(CArchive& archive) {
  CUDPService::Serialize(archive);
  // m_allowAutodial follows the base's fields, so both directions of transfer depend on this
  // order.
  archive.Transfer(m_allowAutodial);
}
