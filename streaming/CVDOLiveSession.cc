#include "streaming/CVDOLiveSession.h"

#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "framework/CService.h"
#include "net/SocketErrors.h"
#include "streaming/VDOLiveMessage.h"

namespace {

void ConnectDirect(X1Socket& connection, const std::string& host, uint32_t port) {
  // A port that does not fit would silently connect somewhere else.
  if (port > 65535) throw X1SocketException(net::kErrorInvalidArgument);
  connection.Connect(host, static_cast<uint16_t>(port));
}

}  // namespace

CVDOLiveSession::CVDOLiveSession(uint32_t acceptedHandle) : CTwoEndTCPSession(acceptedHandle) {
  m_description = "VDOLive: ";
  m_serverHost = "";
  m_serverPort = 0;
}

uint32_t CVDOLiveSession::BytesSentToClient() const {
  return static_cast<uint32_t>(m_client.GetBytesSent() + m_playerDatagram.GetBytesSent());
}
uint32_t CVDOLiveSession::BytesReceivedFromClient() const {
  return static_cast<uint32_t>(m_client.GetBytesReceived() + m_playerDatagram.GetBytesReceived());
}
uint32_t CVDOLiveSession::BytesSentToServer() const {
  return static_cast<uint32_t>(m_server.GetBytesSent() + m_serverDatagram.GetBytesSent());
}
uint32_t CVDOLiveSession::BytesReceivedFromServer() const {
  return static_cast<uint32_t>(m_server.GetBytesReceived() + m_serverDatagram.GetBytesReceived());
}

void CVDOLiveSession::GetActivityValue(uint32_t code, CPVDataObject& value) {
  if (code == kFileValue) {
    value.SetText(m_file);
  } else {
    CTwoEndTCPSession::GetActivityValue(code, value);
  }
}

void CVDOLiveSession::OnRead(uint32_t handle) {
  Touch();
  // Events queued before the session ended still arrive; its sockets stay
  // open until it is destroyed, but nothing more is relayed.
  if (handle == X1Socket::kInvalidSocket || Ended()) return;
  try {
    if (handle == m_client.GetHandle()) {
      if (!m_portRewritten) {
        ReadMessages();
      } else {
        RelayClient();
      }
    }
    if (Ended()) return;
    if (handle == m_server.GetHandle()) RelayServer();
    if (handle == m_serverDatagram.GetHandle()) RelayServerDatagram();
    if (handle == m_playerDatagram.GetHandle()) RelayPlayerDatagram();
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CVDOLiveSession::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CVDOLiveSession::OnRead() - terminating");
    End(kExitFailed);
  }
}

void CVDOLiveSession::ReadMessages() {
  m_input.Receive(m_client);
  while (!m_portRewritten && !Ended()) {
    size_t size = 0;
    switch (VDOLiveMessage::FrameMessage(m_input.Data(), m_input.Size(), size)) {
      case VDOLiveMessage::Frame::kIncomplete:
        return;
      case VDOLiveMessage::Frame::kTooLong:
        Refuse("Bad protocol - message longer than the relay buffer");
        return;
      case VDOLiveMessage::Frame::kTooShort:
        Refuse("Bad protocol - message too short for its type");
        return;
      case VDOLiveMessage::Frame::kComplete:
        break;
    }
    if (!(m_connected ? HandleLaterMessage(size) : HandleFirstMessage(size))) return;
    m_input.Consume(size);
  }
  // Whatever came after the tagged message is plain relay.
  if (m_portRewritten && m_input.Size() > 0 && !Ended()) {
    m_server.Send(m_input.Data(), static_cast<int>(m_input.Size()));
    m_input.Clear();
  }
}

bool CVDOLiveSession::HandleFirstMessage(size_t size) {
  try {
    m_serverDatagram.Create(X1Socket::kDatagram);
    m_serverDatagram.SetEventMask(X1Socket::kEventRead);
    m_serverDatagram.EnableNotifications();
    m_serverDatagram.Bind(0);

    uint8_t* message = m_input.Data();
    m_lastCount = static_cast<int32_t>(size);
    const uint32_t type = VDOLiveMessage::Type(message);
    bool nonProxy = false;
    if (type == VDOLiveMessage::kTypeTarget) {
      VDOLiveMessage::Target target;
      if (!VDOLiveMessage::ParseTarget(message, size, target)) {
        Refuse("Bad protocol - text length beyond the message");
        return false;
      }
      m_serverPort = target.port;
      m_serverHost = target.host;
      m_file = target.file;
    } else if (type == VDOLiveMessage::kTypePlayerPort) {
      if (m_nonProxyRequestAction == 0) {
        m_client.Close();
        End(kExitFailed);
        return false;
      }
      if (m_nonProxyRequestAction == 1) {
        m_serverHost = m_nonProxyRequestHost;
        m_serverPort = m_nonProxyRequestPort;
        m_file = "Unknown File";
        if (!RewritePlayerPort(message, size)) return false;
        nonProxy = true;
      }
    }
    // Any other first message leaves no server to go to: the connect below
    // fails and ends the session.
    m_description = "VDOLive://" + m_serverHost + ":" + std::to_string(m_serverPort) + "/" + m_file;
    AuditLog(32, "%s", "");
    ServiceLog(CService::kLogRequest, "%s", "");
    if (!CheckAccess(0)) return false;
    CEngineLink* link = CEngineLink::Get();
    if (link) link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
    if (link) link->EnsureConnected(*this);

    m_server.Create(X1Socket::kStream);
    ConnectDirect(m_server, m_serverHost, m_serverPort);
    m_serverAddress = m_server.GetPeerAddress();
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
    m_connected = 1;
    // The first message of a proxy player is the gateway's alone; a
    // non-proxy player's goes on, with the port rewritten.
    if (nonProxy) m_server.Send(message, static_cast<int>(size));
    return true;
  } catch (const X1SocketException&) {
    End(kExitFailed);
    return false;
  }
}

bool CVDOLiveSession::HandleLaterMessage(size_t size) {
  try {
    uint8_t* message = m_input.Data();
    m_lastCount = static_cast<int32_t>(size);
    switch (VDOLiveMessage::Type(message)) {
      case VDOLiveMessage::kTypeTag:
        if (VDOLiveMessage::HasTaggedPort(message, size)) {
          VDOLiveMessage::WriteNumber(message + VDOLiveMessage::kTagPortOffset, m_serverDatagram.GetLocalPort());
          m_portRewritten = 1;
        }
        break;
      case VDOLiveMessage::kTypePlayerPort:
        if (!RewritePlayerPort(message, size)) return false;
        break;
      default:
        break;
    }
    m_server.Send(message, static_cast<int>(size));
    return true;
  } catch (const X1SocketException&) {
    End(kExitFailed);
    return false;
  }
}

bool CVDOLiveSession::RewritePlayerPort(uint8_t* message, size_t size) {
  size_t offset = 0;
  uint32_t port = 0;
  if (!VDOLiveMessage::FindPlayerPort(message, size, offset, port)) {
    Refuse("Bad protocol - no player UDP port within the message");
    return false;
  }
  m_playerUDPPort = port;
  VDOLiveMessage::WriteNumber(message + offset, m_serverDatagram.GetLocalPort());
  // The video goes to the player's own address, whatever port it names.
  m_playerDatagram.Create(X1Socket::kDatagram);
  m_playerDatagram.SetEventMask(X1Socket::kEventRead);
  m_playerDatagram.EnableNotifications();
  m_playerDatagram.Connect(m_clientAddress, static_cast<uint16_t>(port));
  return true;
}

void CVDOLiveSession::Refuse(const char* text) {
  ServiceLog(CService::kLogErrors, "%s", text);
  End(kExitFailed);
}

void CVDOLiveSession::RelayClient() {
  m_lastCount = m_client.Recv(m_buffer.data(), kRelayReadSize);
  if (m_lastCount > 0) m_server.Send(m_buffer.data(), m_lastCount);
}

void CVDOLiveSession::RelayServer() {
  m_lastCount = m_server.Recv(m_buffer.data(), kRelayReadSize);
  if (m_lastCount > 0) m_client.Send(m_buffer.data(), m_lastCount);
}

void CVDOLiveSession::RelayServerDatagram() {
  std::string host;
  uint16_t port = 0;
  // One byte more than the largest datagram, to tell a longer one. Read
  // with RecvFrom even once connected: it also takes an empty datagram,
  // which would otherwise stay queued and be reported again and again.
  m_lastCount = m_serverDatagram.RecvFrom(m_buffer.data(), kMaxServerDatagram + 1, host, port);
  if (!m_serverPeerFixed) {
    // Anyone may aim at the port before the server does; only the server's
    // own address may become the sender.
    if (host != m_serverAddress) return;
    m_serverDatagram.Connect(host, port);
    m_serverPeerFixed = 1;
  }
  // A cut datagram would arrive corrupted; a dropped one is lost as
  // datagrams may be.
  if (m_lastCount <= 0 || m_lastCount > kMaxServerDatagram) return;
  m_playerDatagram.Send(m_buffer.data(), m_lastCount);
}

void CVDOLiveSession::RelayPlayerDatagram() {
  std::string host;
  uint16_t port = 0;
  m_lastCount = m_playerDatagram.RecvFrom(m_buffer.data(), kMaxPlayerDatagram + 1, host, port);
  if (m_lastCount <= 0 || m_lastCount > kMaxPlayerDatagram) return;
  m_serverDatagram.Send(m_buffer.data(), m_lastCount);
}

void CVDOLiveSession::OnClose(uint32_t handle) {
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
