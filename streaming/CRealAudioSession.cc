#include "streaming/CRealAudioSession.h"

#include <algorithm>

#include "framework/CEngineLink.h"
#include "framework/CService.h"
#include "net/SocketErrors.h"
#include "streaming/RealAudioControl.h"

namespace {

void ConnectDirect(X1Socket& connection, const std::string& host, uint32_t port) {
  // A port that does not fit would silently connect somewhere else.
  if (port > 65535) throw X1SocketException(net::kErrorInvalidArgument);
  connection.Connect(host, static_cast<uint16_t>(port));
}

}  // namespace

CRealAudioSession::CRealAudioSession(uint32_t acceptedHandle) : CTwoEndTCPSession(acceptedHandle) {
  m_description = "RealAudio: ";
  m_serverHost = "";
  m_serverPort = 0;
}

uint32_t CRealAudioSession::BytesSentToClient() const {
  return static_cast<uint32_t>(m_client.GetBytesSent() + m_playerDatagram.GetBytesSent());
}
uint32_t CRealAudioSession::BytesReceivedFromClient() const {
  return static_cast<uint32_t>(m_client.GetBytesReceived() + m_playerDatagram.GetBytesReceived());
}
uint32_t CRealAudioSession::BytesSentToServer() const {
  return static_cast<uint32_t>(m_server.GetBytesSent() + m_serverDatagram.GetBytesSent());
}
uint32_t CRealAudioSession::BytesReceivedFromServer() const {
  return static_cast<uint32_t>(m_server.GetBytesReceived() + m_serverDatagram.GetBytesReceived());
}

void CRealAudioSession::OnRead(uint32_t handle) {
  Touch();
  // Events queued before the session ended still arrive; its sockets stay
  // open until it is destroyed, but nothing more is relayed.
  if (handle == X1Socket::kInvalidSocket || Ended()) return;
  try {
    if (handle == m_serverDatagram.GetHandle()) {
      RelayServerDatagram();
    } else if (handle == m_playerDatagram.GetHandle()) {
      DropPlayerDatagram();
    } else if (handle == m_client.GetHandle()) {
      ReadClient();
    } else if (handle == m_server.GetHandle()) {
      RelayServer();
    }
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CRealAudioSession::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CRealAudioSession::OnRead() - terminating");
    End(kExitFailed);
  }
}

void CRealAudioSession::ReadClient() {
  if (m_relayState == RelayState::kControlDialogue) {
    m_input.Receive(m_client);
    while (m_relayState == RelayState::kControlDialogue && !Ended() && ReadPacket()) {
    }
    // Bytes held after the connect message belong to the state it led to.
    if (Ended() || m_relayState == RelayState::kControlDialogue) return;
  }
  if (m_relayState == RelayState::kFirstDataPacket) {
    ReadFirstDataPacket();
    if (Ended() || m_relayState == RelayState::kFirstDataPacket) return;
  }
  if (m_relayState == RelayState::kRelaying) RelayClient();
}

void CRealAudioSession::ReadFirstDataPacket() {
  if (m_udpPortPosition + 2 > static_cast<uint32_t>(kRelayReadSize)) {
    // The port could never be read within the packet; relaying the packet
    // unchanged would have the server send its audio past the gateway.
    ServiceLog(CService::kLogErrors, "Bad protocol - UDP port position %u lies beyond the first data packet",
               m_udpPortPosition);
    End(kExitFailed);
    return;
  }
  m_input.Receive(m_client, kRelayReadSize);
  if (m_input.Size() < m_udpPortPosition + 2) return;
  uint8_t* packet = m_input.Data();
  const auto playerPort = static_cast<uint16_t>((packet[m_udpPortPosition] << 8) | packet[m_udpPortPosition + 1]);

  // The audio goes to the player's own address, whatever port it names.
  m_playerDatagram.Create(X1Socket::kDatagram);
  m_playerDatagram.Connect(m_clientAddress, playerPort);
  m_playerDatagram.SetEventMask(X1Socket::kEventRead);
  m_playerDatagram.EnableNotifications();

  m_serverDatagram.Create(X1Socket::kDatagram);
  m_serverDatagram.SetEventMask(X1Socket::kEventRead);
  m_serverDatagram.EnableNotifications();
  m_serverDatagram.Bind(0);

  const uint16_t ownPort = m_serverDatagram.GetLocalPort();
  packet[m_udpPortPosition] = static_cast<uint8_t>(ownPort >> 8);
  packet[m_udpPortPosition + 1] = static_cast<uint8_t>(ownPort & 0xFF);
  m_lastCount = static_cast<int32_t>(m_input.Size());
  m_server.Send(packet, static_cast<int>(m_input.Size()));
  m_input.Clear();
  m_relayState = RelayState::kRelaying;
}

void CRealAudioSession::RelayClient() {
  if (m_input.Size() > 0) {
    m_server.Send(m_input.Data(), static_cast<int>(m_input.Size()));
    m_input.Clear();
  }
  m_lastCount = m_client.Recv(m_buffer.data(), kRelayReadSize);
  if (m_lastCount > 0) m_server.Send(m_buffer.data(), m_lastCount);
}

void CRealAudioSession::RelayServer() {
  m_lastCount = m_server.Recv(m_buffer.data(), kRelayReadSize);
  if (m_lastCount > 0) m_client.Send(m_buffer.data(), m_lastCount);
}

void CRealAudioSession::RelayServerDatagram() {
  std::string host;
  uint16_t port = 0;
  // One byte more than the largest datagram, to tell a longer one. Read
  // with RecvFrom even once connected: it also takes an empty datagram,
  // which would otherwise stay queued and be reported again and again.
  m_lastCount = m_serverDatagram.RecvFrom(m_buffer.data(), kMaxServerDatagram + 1, host, port);
  if (m_firstServerDatagram) {
    // Anyone may aim at the port before the server does; only the server's
    // own address may become the sender.
    if (host != m_serverAddress) return;
    m_serverDatagram.Connect(host, port);
    m_firstServerDatagram = 0;
  }
  // A cut datagram would reach the player corrupted; a dropped one is lost
  // as datagrams may be.
  if (m_lastCount <= 0 || m_lastCount > kMaxServerDatagram) return;
  m_playerDatagram.Send(m_buffer.data(), m_lastCount);
}

void CRealAudioSession::DropPlayerDatagram() {
  std::string host;
  uint16_t port = 0;
  m_lastCount = m_playerDatagram.RecvFrom(m_buffer.data(), static_cast<int>(m_buffer.size()), host, port);
}

bool CRealAudioSession::ReadPacket() {
  try {
    if (m_firstPacket) {
      // The test needs the type byte of a first message; fewer bytes wait.
      if (m_input.Size() < RealAudioControl::kHeaderSize) return false;
      m_firstPacket = 0;
      if (!RealAudioControl::StartsControlDialogue(m_input.Data(), m_input.Size())) {
        if (m_nonProxyRequestAction == 0) {
          RejectNonProxyRequest();
          return false;
        }
        if (m_nonProxyRequestAction == 1) {
          ForwardNonProxyRequest();
          return false;
        }
      }
    }
    if (m_discard > 0) {
      const uint32_t dropped = static_cast<uint32_t>(std::min<size_t>(m_discard, m_input.Size()));
      m_input.Consume(dropped);
      m_discard -= dropped;
      if (m_discard > 0) return false;
    }
    const RealAudioControl message = RealAudioControl::Parse(m_input.Data(), m_input.Size());
    if (message.kind == RealAudioControl::Kind::kIncomplete) return false;
    m_input.Consume(message.consumed);
    switch (message.kind) {
      case RealAudioControl::Kind::kConnect:
        Connect();
        return false;
      case RealAudioControl::Kind::kHello: {
        const std::string answer = RealAudioControl::HelloAnswer();
        m_client.Send(answer.data(), static_cast<int>(answer.size()));
        break;
      }
      case RealAudioControl::Kind::kServerHost:
        m_serverHost = message.host;
        m_description = "RealAudio: " + m_serverHost;
        Announce();
        break;
      case RealAudioControl::Kind::kServerPort:
        m_serverPort = message.value;
        break;
      case RealAudioControl::Kind::kUDPPortPosition:
        m_udpPortPosition = message.value;
        break;
      case RealAudioControl::Kind::kTCPOnly:
        m_tcpOnly = message.value != 0 ? 1 : 0;
        break;
      case RealAudioControl::Kind::kDiscard:
        m_discard = message.value;
        break;
      case RealAudioControl::Kind::kHostTooLong:
        // Cutting the name would connect to another host.
        SendReply(RealAudioControl::kBadInfo, "Bad Info Passed");
        ServiceLog(CService::kLogErrors, "Bad protocol - server name longer than %zu characters",
                   RealAudioControl::kMaxText);
        End(kExitFailed);
        return false;
      case RealAudioControl::Kind::kIgnored:
      case RealAudioControl::Kind::kIncomplete:
        break;
    }
    return true;
  } catch (const X1SocketException& e) {
    try {
      SendReply(RealAudioControl::kSocketFailure, e.message);
    } catch (const X1SocketException&) {
      // The player may be the one that failed; the entry below says why.
    }
    ServiceLog(CService::kLogErrors, "Caught socket exception in CRealAudioSession::ReadPacket() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CRealAudioSession::ReadPacket() - terminating");
    End(kExitFailed);
  }
  return false;
}

void CRealAudioSession::Connect() {
  if (m_serverHost.empty() || m_serverPort == 0) {
    SendReply(RealAudioControl::kBadInfo, "Bad Info Passed");
    ServiceLog(CService::kLogErrors, "Bad protocol - no server name given or bad port number");
    End(kExitNormal);
    return;
  }
  if (!CheckAccess(0)) return;
  OpenServerConnection();
  SendReply(RealAudioControl::kConnectedOK, "Connected OK");
  m_relayState = m_tcpOnly ? RelayState::kRelaying : RelayState::kFirstDataPacket;
}

void CRealAudioSession::RejectNonProxyRequest() {
  const std::string reply = RealAudioControl::Reply(RealAudioControl::kBadInfo, "Bad Info Passed");
  ServiceLog(CService::kLogErrors, "Non proxy request rejected");
  m_client.Send(reply.data(), static_cast<int>(reply.size()));
  m_client.Close();
  End(kExitNormal);
}

void CRealAudioSession::ForwardNonProxyRequest() {
  m_serverHost = m_nonProxyRequestHost;
  m_serverPort = m_nonProxyRequestPort;
  if (!CheckAccess(0)) return;
  OpenServerConnection();
  // The player's first packet stays held and is taken as its first data
  // packet; it is answered by the server, not by the gateway.
  m_udpPortPosition = kNonProxyUDPPortPosition;
  m_relayState = RelayState::kFirstDataPacket;
  m_description = "RealAudio: " + m_serverHost + ":" + std::to_string(m_serverPort);
  Announce();
}

void CRealAudioSession::OpenServerConnection() {
  if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
  m_server.Create(X1Socket::kStream);
  ConnectDirect(m_server, m_serverHost, m_serverPort);
  m_serverAddress = m_server.GetPeerAddress();
  m_server.SetEventMask(X1Socket::kSessionMask);
  m_server.EnableNotifications();
}

void CRealAudioSession::SendReply(uint8_t code, const std::string& text) {
  const std::string reply = RealAudioControl::Reply(code, text);
  m_client.Send(reply.data(), static_cast<int>(reply.size()));
}

void CRealAudioSession::Announce() {
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
  }
  AuditLog(32, "%s", "");
  ServiceLog(CService::kLogRequest, "%s", "");
}

void CRealAudioSession::OnClose(uint32_t handle) {
  if (handle == X1Socket::kInvalidSocket || Ended()) return;
  const bool fromClient = handle == m_client.GetHandle();
  if (!fromClient && handle != m_server.GetHandle()) return;
  // What is still queued on the other connection is not relayed first.
  try {
    m_client.Close();
    if (m_server.IsConnected()) m_server.Close();
    End(fromClient ? kExitFailed : kExitNormal);
  } catch (const X1SocketException&) {
    End(kExitFailed);
  }
}
