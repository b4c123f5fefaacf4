#include "gateways/CFTPSession.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>

#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "framework/CService.h"
#include "gateways/GatewayUser.h"
#include "net/X1SocketReactor.h"

namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Reads "n,n,n,n,n,n" at `at`, each number one to three digits with a byte's
// value; `at` ends past the last digit.
bool ParseSixBytes(const std::string& text, size_t& at, uint32_t (&values)[6]) {
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != ',') return false;
      ++at;
    }
    uint32_t value = 0;
    int digits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 3) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    values[i] = value;
  }
  return true;
}

void AddressAndPort(const uint32_t (&values)[6], std::string& address, uint32_t& port) {
  address = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." + std::to_string(values[2]) + "." +
            std::to_string(values[3]);
  port = values[4] * 256 + values[5];
}

// The reply code of a server line: its first three characters as a number,
// or -1 when they are not three digits.
int ReplyCode(const std::string& line) {
  if (line.size() < 3) return -1;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// The IPv4 address of a host as dotted text, or empty when it cannot be found.
std::string ResolveDotted(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return text;
}

}  // namespace

CFTPSession::CFTPSession(uint32_t acceptedHandle) : CTwoEndTCPSession(acceptedHandle) {
  m_serverPort = kDefaultPort;
  m_description = "FTP:";
}

bool CFTPSession::ParseUserCommand(const std::string& line, uint32_t nonProxyAction, const std::string& nonProxyHost,
                                   uint32_t nonProxyPort, Destination& destination) {
  const std::string argument = UserCommandArgument(line);
  Destination parsed;
  const size_t at = argument.find('@');
  if (at != std::string::npos) {
    if (!SplitUserDestination(argument, '@', kDefaultPort, parsed.user, parsed.host, parsed.port)) return false;
    const bool portGiven = argument.find(':', at) != std::string::npos;
    parsed.description = "FTP: " + parsed.user + " at " + parsed.host;
    if (portGiven) parsed.description += ":" + std::to_string(parsed.port);
  } else if (nonProxyAction == 1) {
    if (nonProxyHost.empty()) return false;
    parsed.user = argument;
    parsed.host = nonProxyHost;
    parsed.port = nonProxyPort;
    parsed.description = "FTP: " + parsed.user + " at " + parsed.host;
    if (parsed.port != kDefaultPort) parsed.description += ":" + std::to_string(parsed.port);
  } else {
    return false;
  }
  destination = std::move(parsed);
  return true;
}

bool CFTPSession::ParsePortCommand(const std::string& line, std::string& address, uint32_t& port) {
  const std::string text = TrimLineEnd(line);
  size_t at = text.find(' ');
  if (at == std::string::npos) return false;
  while (at < text.size() && text[at] == ' ') ++at;
  uint32_t values[6];
  if (!ParseSixBytes(text, at, values) || at != text.size()) return false;
  AddressAndPort(values, address, port);
  return true;
}

bool CFTPSession::ParsePassiveReply(const std::string& line, std::string& address, uint32_t& port) {
  size_t at = line.find('(');
  if (at == std::string::npos) return false;
  ++at;
  uint32_t values[6];
  if (!ParseSixBytes(line, at, values) || at >= line.size() || line[at] != ')') return false;
  AddressAndPort(values, address, port);
  return true;
}

std::string CFTPSession::AddressNumbers(const std::string& address, uint32_t port) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) parsed.s_addr = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&parsed.s_addr);
  return std::to_string(bytes[0]) + "," + std::to_string(bytes[1]) + "," + std::to_string(bytes[2]) + "," +
         std::to_string(bytes[3]) + "," + std::to_string((port >> 8) & 0xFF) + "," + std::to_string(port & 0xFF);
}

void CFTPSession::Serve() { SendClient("220 Portava Engine FTP Gateway ready\r\n"); }

void CFTPSession::OnAccessDenied() {
  try {
    SendClient("500 Portava Engine Access Denied\r\n");
  } catch (const X1SocketException&) {
    // The client has gone; the refusal is logged all the same.
  }
}

void CFTPSession::SendClient(const std::string& text) { m_client.Send(text.data(), static_cast<int>(text.size())); }

void CFTPSession::GetActivityValue(uint32_t code, CPVDataObject& value) {
  if (code == kActivityFTPUser) {
    value.SetText(m_ftpUser);
  } else {
    CTwoEndTCPSession::GetActivityValue(code, value);
  }
}

uint32_t CFTPSession::BytesSentToClient() const {
  return CTwoEndTCPSession::BytesSentToClient() + static_cast<uint32_t>(m_dataSentToClient.load());
}
uint32_t CFTPSession::BytesReceivedFromClient() const {
  return CTwoEndTCPSession::BytesReceivedFromClient() + static_cast<uint32_t>(m_dataReceivedFromClient.load());
}
uint32_t CFTPSession::BytesSentToServer() const {
  return CTwoEndTCPSession::BytesSentToServer() + static_cast<uint32_t>(m_dataSentToServer.load());
}
uint32_t CFTPSession::BytesReceivedFromServer() const {
  return CTwoEndTCPSession::BytesReceivedFromServer() + static_cast<uint32_t>(m_dataReceivedFromServer.load());
}

void CFTPSession::OnRead(uint32_t handle) {
  Touch();
  if (handle == X1Socket::kInvalidSocket || Ended()) return;
  if ((m_acceptedData && handle == m_acceptedData->GetHandle()) ||
      (m_outgoingData && handle == m_outgoingData->GetHandle())) {
    const bool fromAccepted = m_acceptedData && handle == m_acceptedData->GetHandle();
    try {
      if (fromAccepted) {
        RelayData(*m_acceptedData, m_outgoingData.get(), false);
      } else {
        RelayData(*m_outgoingData, m_acceptedData.get(), false);
      }
    } catch (const X1SocketException&) {
      // One side of the transfer failed (a reset, an aborted transfer); the
      // transfer ends, the control connections go on and the server reports
      // the outcome there.
      CloseDataConnections();
    }
    return;
  }
  try {
    if (handle == m_client.GetHandle()) {
      ReadClient();
    } else if (handle == m_server.GetHandle()) {
      ReadServer();
    }
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CFTPSession::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CFTPSession::OnRead() - terminating");
    End(kExitFailed);
  }
}

void CFTPSession::RelayData(X1Socket& from, X1Socket* to, bool untilEmpty) {
  char buffer[kRelayBufferSize];
  for (int reads = 0; untilEmpty || reads < kReadsPerNotification; ++reads) {
    m_lastRead = from.Recv(buffer, sizeof buffer);
    if (m_lastRead <= 0) return;
    if (to != nullptr) to->Send(buffer, m_lastRead);
  }
}

void CFTPSession::ReadClient() {
  if (m_client.Available() == 0) return;
  std::string line;
  m_client.RecvLine(line, kClientLineWaitMs);
  if (m_client.GetHandle() == X1Socket::kInvalidSocket) return;
  m_client.EnableNotifications();
  // A line cut short by the client's close; the close notification follows.
  if (line.empty() || line.back() != '\n') return;
  const std::string verb = Upper(line.substr(0, 4));
  if (verb == "USER") {
    HandleUser(line);
    return;
  }
  if (verb == "EPSV" || verb == "EPRT" || verb == "LPSV" || verb == "LPRT") {
    SendClient("500 " + verb + " not available through the gateway, use PASV or PORT\r\n");
    return;
  }
  if (m_server.GetHandle() == X1Socket::kInvalidSocket) {
    // No server yet: nothing to forward to.
    if (verb == "QUIT") {
      SendClient("221 Goodbye\r\n");
      EndControl(kExitNormal);
      return;
    }
    SendClient("530 Please log in with USER user@host:port first\r\n");
    return;
  }
  if (verb == "PORT") {
    HandlePort(line);
    return;
  }
  if (verb == "PASV") m_passive = true;
  m_server.Send(line.data(), static_cast<int>(line.size()));
}

void CFTPSession::HandleUser(const std::string& line) {
  Destination destination;
  if (!ParseUserCommand(line, m_nonProxyRequestAction, m_nonProxyRequestHost, m_nonProxyRequestPort,
                        destination)) {
    SendClient("500 Bad username format - format is user@host:port\r\n");
    ServiceLog(CService::kLogErrors, "Bad Username format - user sent %s", TrimLineEnd(line).c_str());
    return;
  }
  m_ftpUser = destination.user;
  m_serverHost = destination.host;
  m_serverPort = destination.port;
  m_description = destination.description;
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
  }
  AuditLog(32, "%s", "");
  ServiceLog(CService::kLogRequest, "%s", "");
  if (!CheckAccess(0)) return;
  ConnectControl();
}

void CFTPSession::ConnectControl() {
  // A second USER: the earlier server goes first, with its data connections,
  // so that no connection of the first login is left behind.
  CloseListener();
  CloseDataConnections();
  if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
  m_serverLocalAddress.clear();
  m_serverDataAddress.clear();
  m_inGreeting = false;
  try {
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
    m_server.Create(X1Socket::kStream);
    ConnectServer(m_server, m_serverHost, m_serverPort);
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
    // Through a SOCKS4 or CONNECT proxy the server itself is not the peer of
    // the control connection; its data connections come from its own address.
    if (m_connectMethod == kConnectSOCKS4 || m_connectMethod == kConnectHTTP) {
      m_serverDataAddress = ResolveDotted(m_serverHost);
    } else {
      m_serverDataAddress = m_server.GetPeerAddress();
    }
  } catch (const X1SocketException& e) {
    // The client learns why before the session ends.
    try {
      SendClient("421 " + e.message + "\r\n");
    } catch (const X1SocketException&) {
    }
    throw;
  }
}

void CFTPSession::SendLogin() {
  std::string login = "USER " + m_ftpUser;
  // An upstream gateway of the same kind needs the destination in its turn.
  if (m_connectMethod == kConnectSameProtocol) {
    login += "@" + m_serverHost;
    if (m_serverPort != kDefaultPort) login += ":" + std::to_string(m_serverPort);
  }
  login += "\r\n";
  m_server.Send(login.data(), static_cast<int>(login.size()));
}

void CFTPSession::HandlePort(const std::string& line) {
  std::string address;
  uint32_t port = 0;
  // Only the client's own address and an unprivileged port: anything else
  // would have the gateway connect to a third host, or a service, for it.
  if (!ParsePortCommand(line, address, port) || address != m_clientAddress || port < kLowestClientDataPort) {
    SendClient("500 Bad Port command\r\n");
    ServiceLog(CService::kLogErrors, "Bad Port command - user sent %s", TrimLineEnd(line).c_str());
    return;
  }
  m_passive = false;
  m_dataAddress = address;
  m_dataPort = static_cast<int32_t>(port);
  OpenListener(m_serverDataAddress);
  const std::string command =
      "PORT " + AddressNumbers(m_server.GetLocalAddress(), m_listener->GetLocalPort()) + "\r\n";
  m_server.Send(command.data(), static_cast<int>(command.size()));
}

void CFTPSession::ReadServer() {
  if (m_server.Available() == 0) return;
  std::string line;
  m_server.RecvLine(line, kServerLineWaitMs);
  if (m_server.GetHandle() == X1Socket::kInvalidSocket) return;
  m_server.EnableNotifications();
  if (line.empty()) return;
  const int code = ReplyCode(line);
  if (code == 220) {
    // The client has the gateway's greeting; the server's is never passed on.
    // Its last line (no "-" after the code) is the cue to log in.
    const bool last = line.size() < 4 || line[3] != '-';
    m_inGreeting = !last;
    if (last) SendLogin();
    return;
  }
  // Continuation lines of a multi-line greeting need not carry the code.
  if (m_inGreeting) return;
  if (code == 227) {
    HandlePassiveReply(line);
    return;
  }
  SendClient(line);
}

void CFTPSession::HandlePassiveReply(const std::string& line) {
  std::string address;
  uint32_t port = 0;
  // A server may name only itself: any other address would have the gateway
  // connect to a third host, or to itself, on the server's word.
  if (!ParsePassiveReply(line, address, port) || address != m_serverDataAddress || port == 0) {
    ServiceLog(CService::kLogErrors, "Bad passive reply - server sent %s", TrimLineEnd(line).c_str());
    return;
  }
  m_dataAddress = address;
  m_dataPort = static_cast<int32_t>(port);
  OpenListener(m_clientAddress);
  SendClient("227 Entering passive mode (" + AddressNumbers(m_client.GetLocalAddress(), m_listener->GetLocalPort()) +
             ")\r\n");
}

void CFTPSession::OpenListener(const std::string& peer) {
  CloseListener();
  auto listener = std::make_unique<X1Socket>();
  listener->Create(X1Socket::kStream);
  listener->SetEventMask(X1Socket::kEventAccept);
  listener->EnableNotifications();
  listener->Bind(0);
  listener->Listen(kListenBacklog);
  m_listener = std::move(listener);
  m_listenerPeer = peer;
}

void CFTPSession::CloseListener() { m_listener.reset(); }

void CFTPSession::OnAccept(uint32_t handle) {
  if (!m_listener || handle == X1Socket::kInvalidSocket || handle != m_listener->GetHandle() || Ended()) return;
  try {
    // Accepted before anything is closed: a stale notification finds nothing
    // to accept and leaves the current transfer alone.
    auto incoming = std::make_unique<X1Socket>();
    incoming->Attach(m_listener->Accept());
    const std::string peer = incoming->GetPeerAddress();
    if (peer != m_listenerPeer) {
      ServiceLog(CService::kLogErrors, "Data connection from %s refused - expected %s", peer.c_str(),
                 m_listenerPeer.c_str());
      return;  // closed with `incoming`; the listener waits for the right peer
    }
    CloseDataConnections();
    m_pairPassive = m_passive;
    m_acceptedData = std::move(incoming);
    m_acceptedData->SetEventMask(X1Socket::kSessionMask);
    m_acceptedData->EnableNotifications();
    CloseListener();
    m_outgoingData = std::make_unique<X1Socket>();
    try {
      m_outgoingData->Create(X1Socket::kStream);
      m_outgoingData->Connect(m_dataAddress, static_cast<uint16_t>(m_dataPort));
      m_outgoingData->SetEventMask(X1Socket::kSessionMask);
      m_outgoingData->EnableNotifications();
    } catch (const X1SocketException& e) {
      // Without its other half the accepted connection would only stall the
      // transfer; the client is told at once.
      ServiceLog(CService::kLogErrors, "Data connection to %s:%d failed - %s", m_dataAddress.c_str(), m_dataPort,
                 e.message.c_str());
      CloseDataConnections();
      SendClient("425 Can't open data connection\r\n");
    }
  } catch (const X1SocketException&) {
    // Failures while setting up a data connection end only that connection;
    // the client sees its transfer fail through the server's replies.
  }
}

void CFTPSession::CloseDataConnections() {
  X1Socket* clientSide = m_pairPassive ? m_acceptedData.get() : m_outgoingData.get();
  X1Socket* serverSide = m_pairPassive ? m_outgoingData.get() : m_acceptedData.get();
  if (clientSide != nullptr) {
    m_dataSentToClient += static_cast<uint64_t>(clientSide->GetBytesSent());
    m_dataReceivedFromClient += static_cast<uint64_t>(clientSide->GetBytesReceived());
  }
  if (serverSide != nullptr) {
    m_dataSentToServer += static_cast<uint64_t>(serverSide->GetBytesSent());
    m_dataReceivedFromServer += static_cast<uint64_t>(serverSide->GetBytesReceived());
  }
  // Fresh sockets for the next pair start their counts from zero.
  m_acceptedData.reset();
  m_outgoingData.reset();
}

void CFTPSession::EndControl(uint32_t code) {
  CloseListener();
  CloseDataConnections();
  m_client.Close();
  if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
  End(code);
}

void CFTPSession::OnClose(uint32_t handle) {
  if (handle == X1Socket::kInvalidSocket || Ended()) return;
  const bool fromOutgoing = m_outgoingData && handle == m_outgoingData->GetHandle();
  const bool fromAccepted = m_acceptedData && handle == m_acceptedData->GetHandle();
  if (fromOutgoing || fromAccepted) {
    // Data sockets come and go on this thread; a close queued for a
    // descriptor that was closed here since, and reused by the current pair,
    // is not this pair's.
    if (!X1SocketReactor::Get().CloseReported(handle)) return;
    try {
      // Everything the closing side sent reaches the other side before it
      // sees the end of the transfer.
      if (fromOutgoing) {
        RelayData(*m_outgoingData, m_acceptedData.get(), true);
      } else {
        RelayData(*m_acceptedData, m_outgoingData.get(), true);
      }
    } catch (const X1SocketException&) {
      // The other side has gone too; the pair is closed below either way.
    }
    CloseDataConnections();
    return;
  }
  try {
    if (handle == m_client.GetHandle()) {
      EndControl(kExitFailed);
    } else if (handle == m_server.GetHandle()) {
      EndControl(kExitNormal);
    }
  } catch (const X1SocketException&) {
    End(kExitFailed);
  }
}
