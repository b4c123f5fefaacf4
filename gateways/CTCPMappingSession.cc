#include "gateways/CTCPMappingSession.h"

#include <sys/socket.h>

#include "access/CAccessLink.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CUser.h"
#include "framework/CEngineLink.h"
#include "framework/CService.h"
#include "gateways/CMappings.h"
#include "net/X1LinkHandshake.h"

namespace {

// The account a remote engine logs in with (any user of the user database
// when the service names none); nothing for an unknown name.
std::optional<X1LinkAccount> LookUpLinkAccount(const std::string& name) {
  CAccessLink* link = CAccessLink::Get();
  if (!link) return std::nullopt;
  CGroupMemberDatabase& database = link->UserDatabase();
  CGroupMemberDatabase::Guard guard(database);
  const auto* user = dynamic_cast<const CUser*>(database.FindMember(name, false));
  if (!user) return std::nullopt;
  return X1LinkAccount{user->Password, user->AccountEnabled != 0};
}

}  // namespace

CTCPMappingSession::CTCPMappingSession(uint32_t acceptedHandle, std::shared_ptr<const CMappings> mappings)
    : CTwoEndTCPSession(acceptedHandle), m_mappings(std::move(mappings)) {
  m_description = "TCPMapping:";
  // The mappings' destinations are the administrator's: they may be on
  // loopback or another service of the engine.
  m_administratorDestination = true;
}

void CTCPMappingSession::Serve() { Initialize(); }

void CTCPMappingSession::Initialize() {
  try {
    CHostPort destination;
    if (!m_mappings || !m_mappings->FindDestination(*this, destination)) {
      ServiceLog(CService::kLogFailedAuthorisation, "No mapping or default not allowed - terminating");
      End(kExitFailed);
      return;
    }
    if (m_encryptIn) {
      // The remote engine logs in before anything of the link is relayed.
      m_client.SetEncryption(X1LinkHandshake::kMappingLink, static_cast<int32_t>(m_userModeIn), m_usernameIn,
                             m_passwordIn);
      m_client.ServerHandshake(&LookUpLinkAccount);
    }
    m_serverHost = destination.m_host;
    m_serverPort = static_cast<uint32_t>(destination.m_port);
    m_description = "TCPMapping: Connected to " + m_serverHost + ":" + std::to_string(m_serverPort);
    if (!CheckAccess(0)) return;
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
    m_server.Create(X1Socket::kStream);
    // Connect then logs in to the remote engine and turns the cipher on.
    if (m_encryptOut) m_server.SetEncryption(X1LinkHandshake::kMappingLink, 0, m_usernameOut, m_passwordOut);
    ConnectServer(m_server, m_serverHost, m_serverPort);
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
    if (CEngineLink* link = CEngineLink::Get()) {
      link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
    }
    AuditLog(32, "%s", "");
    ServiceLog(CService::kLogRequest, "%s", "");
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CTCPMappingSession::Initialize() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CTCPMappingSession::Initialize() - terminating");
    End(kExitFailed);
  }
}

bool CTCPMappingSession::Relay(X1Socket& from, X1Socket& to) {
  m_lastRead = m_relay.Relay(from, to);
  return m_lastRead > 0;
}

void CTCPMappingSession::OnRead(uint32_t handle) {
  if (Ended() || handle == X1Socket::kInvalidSocket) return;
  Touch();
  try {
    X1Socket* from = nullptr;
    X1Socket* to = nullptr;
    if (handle == m_client.GetHandle()) {
      from = &m_client;
      to = &m_server;
    } else if (handle == m_server.GetHandle()) {
      from = &m_server;
      to = &m_client;
    }
    if (!from || to->GetHandle() == X1Socket::kInvalidSocket) return;
    for (int i = 0; i < kReadsPerEvent && Relay(*from, *to); ++i) {
    }
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CTCPMappingSession::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CTCPMappingSession::OnRead() - terminating");
    End(kExitFailed);
  }
}

void CTCPMappingSession::OnClose(uint32_t handle) {
  if (Ended() || handle == X1Socket::kInvalidSocket) return;
  try {
    const bool serverOpen = m_server.GetHandle() != X1Socket::kInvalidSocket;
    if (handle == m_client.GetHandle()) {
      if (serverOpen && !m_clientDone) {
        while (Relay(m_client, m_server)) {
        }
        // The client may only have ended its sending side and still wait
        // for the answer: the destination is told the same, and the relay
        // goes on until it closes.
        m_clientDone = true;
        ::shutdown(static_cast<int>(m_server.GetHandle()), SHUT_WR);
        return;
      }
    } else if (handle == m_server.GetHandle()) {
      while (Relay(m_server, m_client)) {
      }
    } else {
      return;
    }
    m_client.Close();
    if (serverOpen) m_server.Close();
    End(kExitNormal);
  } catch (const X1SocketException&) {
    End(kExitFailed);
  }
}
