#include "gateways/CSOCKSSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "access/CAccessLink.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CUser.h"
#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "framework/CService.h"
#include "framework/CServiceManager.h"
#include "framework/CTCPService.h"
#include "gateways/SOCKSMessages.h"
#include "net/SocketErrors.h"
#include "webproxy/CWWWSession.h"

namespace {

// The largest datagram IPv4 carries; a remote datagram that cannot take the
// header on top is dropped rather than cut.
constexpr int kMaxDatagram = 65507;
constexpr size_t kHeaderRoom = socks::kDatagramHeaderIPv4;
constexpr int kBufferSize = 64 * 1024;

uint32_t AddressOf(const std::string& dotted) {
  in_addr address{};
  if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) return 0;
  return address.s_addr;
}

std::string Format(const char* format, uint8_t version, const std::string& host, uint32_t port) {
  char text[512];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(version), host.c_str(), port);
  return text;
}

// A name a client sent may hold any byte; one with a NUL (which would cut it
// short for the resolver) or none at all names no host.
void CheckHostName(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    throw X1SocketException(net::kErrorInvalidArgument, "Invalid host name in SOCKS request");
  }
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, so the time taken says nothing of where they differ.
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool IsHandoverWord(const char* data, size_t size) {
  static const char* const kWords[] = {"GET ", "HEAD", "POST"};
  for (const char* word : kWords) {
    if (size >= 4 && strncasecmp(data, word, 4) == 0) return true;
  }
  return false;
}

// Whether fewer than six bytes could still grow into a handover word.
bool MayBecomeHandoverWord(const char* data, size_t size) {
  static const char* const kWords[] = {"GET ", "HEAD", "POST"};
  for (const char* word : kWords) {
    if (strncasecmp(data, word, size < 4 ? size : 4) == 0) return true;
  }
  return false;
}

}  // namespace

CSOCKSSession::CSOCKSSession(uint32_t acceptedHandle)
    : CTwoEndTCPSession(acceptedHandle), m_buffer(std::make_unique_for_overwrite<uint8_t[]>(kHeaderRoom + kBufferSize)) {
  m_description = "SOCKS:";
  m_serverHost = "0.0.0.0";
  m_serverPort = 0;
  // A client may end its input behind its request and still wait for the
  // reply and the server's bytes.
  m_clientMayEndInputFirst = true;
}

CSOCKSSession::~CSOCKSSession() = default;

void CSOCKSSession::OnThreadMessage(const platform::Message& message) {
  if (message.code == platform::kTimerMessage) {
    OnTimer(static_cast<uint32_t>(message.wParam));
    return;
  }
  CTwoEndTCPSession::OnThreadMessage(message);
}

void CSOCKSSession::StartTimer(uint32_t& timer, uint32_t periodMs) {
  if (timer == 0) timer = SetTimer(periodMs);
}

void CSOCKSSession::StopTimer(uint32_t& timer) {
  if (timer != 0) KillTimer(timer);
  timer = 0;
}

void CSOCKSSession::OnTimer(uint32_t timer) {
  if (timer == m_endTimer) {
    StopTimer(m_endTimer);
    End(kExitNormal);
    return;
  }
  if (Ended()) return;
  try {
    if (timer == m_userIdTimer) {
      StopTimer(m_userIdTimer);
      // Still the eight fixed bytes and not one of a user id.
      if (m_stage == Stage::kGreeting && m_pending.size() == 8) UserIdMissing();
    } else if (timer == m_handoverTimer) {
      const bool waitOver = ++m_handoverPolls * kHandoverPollMs >= kHandoverWaitMs;
      if (!ExamineHandover(waitOver)) {
        StopTimer(m_handoverTimer);
        RelayClient();
      }
    }
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CSOCKSSession::OnTimer() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  }
}

void CSOCKSSession::SendToClientBytes(const std::string& bytes) {
  m_client.Send(bytes.data(), static_cast<int>(bytes.size()));
}

void CSOCKSSession::SendFailure(uint8_t code) {
  if (m_streamRelay || m_client.GetHandle() == X1Socket::kInvalidSocket) return;
  try {
    if (m_socksVersion == socks::kVersion4) {
      SendToClientBytes(socks::Reply4(socks::kRejected, 0, 0));
    } else if (m_socksVersion == socks::kVersion5) {
      SendToClientBytes(socks::Reply5(code, 0, 0));
    }
    DrainClient();
  } catch (const X1SocketException&) {
    // The client is gone; the session ends all the same.
  }
}

void CSOCKSSession::DrainClient() {
  // Closing with unread bytes queued resets the connection, and a reset may
  // discard the refusal before the client reads it; what is queued now is
  // taken first (bounded: a client still sending is not waited for).
  for (int taken = 0, n = 1; n > 0 && taken < kMaxDrain; taken += n) n = m_client.Recv(m_buffer.get(), kRelayReadSize);
}

void CSOCKSSession::OnAccessDenied() { SendFailure(socks::kReplyNotAllowed); }

void CSOCKSSession::Announce() {
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
  }
}

void CSOCKSSession::Requested() {
  AuditLog(32, "%s", "");
  ServiceLog(CService::kLogRequest, "%s", "");
}

void CSOCKSSession::GetActivityValue(uint32_t code, CPVDataObject& value) {
  switch (code) {
    case 22:
      value.SetUnsigned(m_socksVersion);
      break;
    case 23:
      value.SetUnsigned(m_command);
      break;
    case 24:
      value.SetUnsigned(m_addressType);
      break;
    default:
      CTwoEndTCPSession::GetActivityValue(code, value);
      break;
  }
}

void CSOCKSSession::OnRead(uint32_t handle) {
  if (Ended() || handle == X1Socket::kInvalidSocket) return;
  Touch();
  try {
    if (handle == m_client.GetHandle()) {
      if (!m_established) {
        if (m_stage != Stage::kEnding) ProcessRequest();
      } else if (m_command == socks::kCommandConnect) {
        if (!m_handoverChecked && m_handoverTimer == 0 && ExamineHandover(false)) return;
        if (m_handoverTimer == 0) RelayClient();
      } else if (m_command == socks::kCommandBind) {
        RelayClient();
      } else {
        // UDP ASSOCIATE and unknown versions: the data means nothing and is
        // dropped; left queued, it would hide the client's close.
        m_lastRead = m_client.Recv(m_buffer.get(), kRelayReadSize);
      }
    } else if (handle == m_server.GetHandle()) {
      RelayServer();
    } else if (handle == m_udpRelay.GetHandle()) {
      ReadUdpRelay();
    } else if (handle == m_udpInbound.GetHandle()) {
      ReadUdpInbound();
    }
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CSOCKSSession::OnRead() %s - terminating",
               e.message.c_str());
    SendFailure(socks::kReplyFailure);
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CSOCKSSession::OnRead() - terminating");
    End(kExitFailed);
  }
}

void CSOCKSSession::ProcessRequest() {
  uint8_t message[socks::kMaxMessage];
  const size_t have = m_pending.size();
  std::memcpy(message, m_pending.data(), have);
  const int peeked = m_client.Peek(message + have, static_cast<int>(sizeof message - have));
  if (peeked <= 0) return;
  const size_t size = have + static_cast<size_t>(peeked);

  socks::Parse parse = socks::Parse::kIncomplete;
  socks::Request request;
  socks::MethodRequest methods;
  socks::Login login;
  size_t length = 0;
  if (m_stage == Stage::kLogin) {
    parse = socks::ParseLogin(message, size, login);
    length = login.length;
  } else {
    m_socksVersion = message[0];
    if (m_socksVersion == socks::kVersion4) {
      parse = socks::ParseSOCKS4Request(message, size, request);
      length = request.length;
    } else if (m_socksVersion == socks::kVersion5 && !m_authenticated) {
      parse = socks::ParseMethodRequest(message, size, methods);
      length = methods.length;
    } else if (m_socksVersion == socks::kVersion5) {
      parse = socks::ParseSOCKS5Request(message, size, request);
      length = request.length;
    } else {
      // Not a SOCKS client: nothing is answered, and what it sends is
      // dropped until it closes or the session times out.
      m_established = true;
      m_client.Recv(message + have, peeked);
      return;
    }
  }

  switch (parse) {
    case socks::Parse::kIncomplete:
      // Everything queued belongs to this message: take it, and wait for the rest.
      m_client.Recv(message + have, peeked);
      m_pending.assign(reinterpret_cast<const char*>(message), size);
      if (m_stage == Stage::kGreeting && m_socksVersion == socks::kVersion4 && size == 8) {
        StartTimer(m_userIdTimer, kUserIdWaitMs);
      }
      return;
    case socks::Parse::kTooLong:
      ServiceLog(CService::kLogErrors, "SOCKS4 user id or host name longer than %zu bytes - terminating",
                 socks::kMaxUserId);
      SendFailure(socks::kReplyFailure);
      End(kExitFailed);
      return;
    case socks::Parse::kBadAddressType:
      m_addressType = message[3];
      SendFailure(socks::kReplyAddressType);
      ServiceLog(CService::kLogErrors, "Unsupported or invalid address type (%u) in SOCKS5 request - terminating",
                 static_cast<unsigned>(m_addressType));
      End(kExitFailed);
      return;
    case socks::Parse::kComplete:
      break;
  }
  // Take the message to its last byte; whatever follows stays queued.
  m_client.Recv(message + have, static_cast<int>(length - have));
  m_pending.clear();
  StopTimer(m_userIdTimer);

  if (m_stage == Stage::kLogin) {
    OnLogin(message, length);
    return;
  }
  if (m_socksVersion == socks::kVersion5 && !m_authenticated) {
    OnMethodRequest(message, length);
    return;
  }
  m_command = request.command;
  m_addressType = request.addressType;
  m_serverHost = request.host;
  m_serverPort = request.port;
  m_userId = request.userId;
  m_displayHost = DisplayName(request.host, request.addressType);
  OnRequest();
}

void CSOCKSSession::OnMethodRequest(const uint8_t* data, size_t size) {
  socks::MethodRequest methods;
  socks::ParseMethodRequest(data, size, methods);
  // The administrator who asks for a login gets one from every client; and
  // no client is answered with a method it did not offer.
  const uint8_t wanted = m_useRFC1929 ? socks::kMethodLogin : socks::kMethodNone;
  const uint8_t method = methods.offered[wanted] ? wanted : static_cast<uint8_t>(socks::kMethodRefused);
  const uint8_t reply[2] = {socks::kVersion5, method};
  m_client.Send(reply, sizeof reply);
  if (method == socks::kMethodRefused) {
    DrainClient();
    ServiceLog(CService::kLogErrors, "Could not negotiate SOCKS5 access - terminating");
    m_stage = Stage::kEnding;
    End(2);
    return;
  }
  if (method == socks::kMethodLogin) {
    m_stage = Stage::kLogin;
    return;
  }
  m_authenticated = true;
  m_stage = Stage::kRequest;
}

bool CSOCKSSession::CheckLogin(const std::string& user, const std::string& password) {
  CAccessLink* link = CAccessLink::Get();
  if (!link || password.empty()) return false;
  CGroupMemberDatabase& database = link->UserDatabase();
  CGroupMemberDatabase::Guard guard(database);
  const auto* account = static_cast<const CUser*>(database.FindMember(user, false));
  return account && account->AccountEnabled != 0 && !account->Password.empty() &&
         SameText(account->Password, password);
}

void CSOCKSSession::OnLogin(const uint8_t* data, size_t size) {
  socks::Login login;
  socks::ParseLogin(data, size, login);
  m_authUser = login.user;
  const bool accepted = CheckLogin(login.user, login.password);
  const uint8_t reply[2] = {1, static_cast<uint8_t>(accepted ? 0 : 2)};
  m_client.Send(reply, sizeof reply);
  if (!accepted) {
    FailNegotiation();
    return;
  }
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SetSessionUser(*this, login.user);
  } else {
    m_userName = login.user;
  }
  m_authenticated = true;
  m_stage = Stage::kRequest;
}

void CSOCKSSession::FailNegotiation() {
  ServiceLog(CService::kLogErrors, "Could not negotiate SOCKS5 access - terminating");
  SendFailure(socks::kReplyNotAllowed);
  m_stage = Stage::kEnding;
  End(2);
}

std::string CSOCKSSession::DisplayName(const std::string& host, uint8_t addressType) const {
  if (!m_doReverseLookups || addressType != socks::kAddressIPv4) return host;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return host;
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return host;
  }
  return name;
}

void CSOCKSSession::OnRequest() {
  m_stage = Stage::kEstablished;
  if (m_socksVersion == socks::kVersion4 && m_useRFC1929) {
    // Version 4 has no login, and the administrator asked for one.
    AuditLog(8, "%s", "SOCKS4 request without the login this service requires");
    ServiceLog(CService::kLogFailedAuthorisation, "%s", "SOCKS4 request without the login this service requires");
    SendFailure(socks::kReplyNotAllowed);
    m_stage = Stage::kEnding;
    End(2);
    return;
  }
  // Described before the access check, so that a refusal says what was asked.
  switch (m_command) {
    case socks::kCommandConnect:
      m_description = Format("SOCKS%u Connect %s:%u", m_socksVersion, m_displayHost, m_serverPort);
      break;
    case socks::kCommandBind:
      m_description = Format("SOCKS%u Bind %s:%u", m_socksVersion, m_displayHost, m_serverPort);
      break;
    case socks::kCommandUdpAssociate:
      m_description = Format("SOCKS%u UDP Associate %s:%u", m_socksVersion, m_displayHost, m_serverPort);
      break;
    default:
      break;
  }
  if (!CheckAccess(0)) {
    m_stage = Stage::kEnding;
    return;
  }
  switch (m_command) {
    case socks::kCommandConnect:
      Connect();
      return;
    case socks::kCommandBind:
      Bind();
      return;
    case socks::kCommandUdpAssociate:
      if (m_socksVersion == socks::kVersion5) {
        Associate();
        return;
      }
      break;
    default:
      break;
  }
  RefuseUnknownCommand();
}

void CSOCKSSession::RefuseUnknownCommand() {
  ServiceLog(CService::kLogErrors, "Invalid command received in SOCKS session - terminating");
  SendFailure(socks::kReplyCommandNotSupported);
  m_established = true;
  m_stage = Stage::kEnding;
  End(kExitFailed);
}

void CSOCKSSession::ConnectDirect(X1Socket& connection, const std::string& host, uint32_t port) {
  // Destinations are reached directly, never through the service's upstream
  // proxy, but through the one path every gateway connects by.
  const uint32_t method = m_connectMethod;
  m_connectMethod = kConnectDirect;
  try {
    ConnectServer(connection, host, port);
  } catch (...) {
    m_connectMethod = method;
    throw;
  }
  m_connectMethod = method;
}

void CSOCKSSession::Connect() {
  Requested();
  Announce();
  CheckHostName(m_serverHost);
  if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
  m_server.Create(X1Socket::kStream);
  ConnectDirect(m_server, m_serverHost, m_serverPort);
  m_server.SetEventMask(X1Socket::kSessionMask);
  m_server.EnableNotifications();
  if (m_socksVersion == socks::kVersion4) {
    SendToClientBytes(socks::Reply4(socks::kGranted, 0, 0));
  } else {
    uint32_t address = 0;
    uint16_t port = 0;
    m_server.GetLocalName(address, port);
    SendToClientBytes(socks::Reply5(socks::kReplySucceeded, address, port));
  }
  m_established = true;
  m_streamRelay = true;
}

void CSOCKSSession::Bind() {
  Requested();
  Announce();
  CheckHostName(m_serverHost);
  if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
  // The interface that faces the expected peer. A datagram socket learns it
  // from its route without sending anything to the peer.
  std::string outside;
  {
    X1Socket probe;
    probe.Create(X1Socket::kDatagram);
    probe.Connect(m_serverHost, static_cast<uint16_t>(m_serverPort));
    outside = probe.GetLocalAddress();
  }
  m_bindListener.Create(X1Socket::kStream);
  m_bindListener.Bind(0);
  m_bindListener.Listen(5);
  m_bindListener.SetEventMask(X1Socket::kEventAccept | X1Socket::kEventClose);
  m_bindListener.EnableNotifications();
  const uint16_t port = m_bindListener.GetLocalPort();
  if (m_socksVersion == socks::kVersion4) {
    SendToClientBytes(socks::Reply4(socks::kGranted, port, AddressOf(outside)));
  } else {
    SendToClientBytes(socks::Reply5(socks::kReplySucceeded, AddressOf(outside), port));
  }
  m_established = true;
}

void CSOCKSSession::OnAccept(uint32_t handle) {
  if (Ended() || handle == X1Socket::kInvalidSocket || handle != m_bindListener.GetHandle()) return;
  Touch();
  try {
    const uint32_t accepted = m_bindListener.Accept();
    m_server.Attach(accepted);
    // Only the peer the client named may connect back.
    std::string expected;
    {
      X1Socket probe;
      probe.Create(X1Socket::kDatagram);
      probe.Connect(m_serverHost, static_cast<uint16_t>(m_serverPort));
      expected = probe.GetPeerAddress();
    }
    const std::string peer = m_server.GetPeerAddress();
    if (peer != expected) {
      ServiceLog(CService::kLogErrors, "SOCKS Bind connection from %s instead of %s - terminating", peer.c_str(),
                 expected.c_str());
      m_server.Close();
      m_bindListener.Close();
      SendFailure(socks::kReplyFailure);
      End(kExitFailed);
      return;
    }
    m_description = Format("SOCKS%u Bind %s:%u - connected", m_socksVersion, m_serverHost, m_serverPort);
    Announce();
    Requested();
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
    if (m_socksVersion == socks::kVersion4) {
      SendToClientBytes(socks::Reply4(socks::kGranted, m_server.GetLocalPort(), AddressOf(m_server.GetLocalAddress())));
    } else {
      // The address and port of the host that connected, as clients expect.
      SendToClientBytes(socks::Reply5(socks::kReplySucceeded, AddressOf(peer), m_server.GetPeerPort()));
    }
    m_streamRelay = true;
    m_bindListener.Close();
    // What the client sent before the peer came is still queued.
    RelayClient();
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CSOCKSSession::OnAccept() %s - terminating",
               e.message.c_str());
    SendFailure(socks::kReplyFailure);
    End(kExitFailed);
  }
}

void CSOCKSSession::Associate() {
  Requested();
  Announce();
  m_udpRelay.Create(X1Socket::kDatagram);
  m_udpRelay.Bind(0);
  m_udpRelay.SetEventMask(X1Socket::kEventRead);
  m_udpRelay.EnableNotifications();
  try {
    // On the inside interface only: datagrams sent to it from outside would
    // otherwise reach the client unasked.
    m_udpInbound.Create(X1Socket::kDatagram);
    m_udpInbound.Bind(static_cast<uint16_t>(m_serverPort), m_localAddress.c_str());
    m_udpInbound.SetEventMask(X1Socket::kEventRead);
    m_udpInbound.EnableNotifications();
  } catch (const X1SocketException&) {
    // The port is taken (often by the client itself): the relay works without it.
    try {
      m_udpInbound.Close();
    } catch (const X1SocketException&) {
    }
  }
  SendToClientBytes(socks::Reply5(socks::kReplySucceeded, AddressOf(m_localAddress), m_udpRelay.GetLocalPort()));
  m_established = true;
}

void CSOCKSSession::UserIdMissing() {
  m_description = "SOCKS4 Session did not send password - terminating";
  Requested();
  ServiceLog(CService::kLogErrors, "%s", m_description.c_str());
  Announce();
  m_stage = Stage::kEnding;
  StartTimer(m_endTimer, kRefusalPauseMs);
}

void CSOCKSSession::RelayClient() {
  if (m_server.GetHandle() == X1Socket::kInvalidSocket) return;  // BIND: the peer has not connected yet
  m_lastRead = m_relay.Relay(m_client, m_server);
}

void CSOCKSSession::RelayServer() { m_lastRead = m_relay.Relay(m_server, m_client); }

bool CSOCKSSession::IsEngineEndpoint(const std::string& address, uint16_t port) {
  if (address == m_checkedAddress && port == m_checkedPort) return m_checkedVerdict;
  bool verdict = false;
  if (IsLocalAddress(AddressOf(address))) {
    verdict = port == m_udpRelay.GetLocalPort() ||
              (m_udpInbound.GetHandle() != X1Socket::kInvalidSocket && port == m_udpInbound.GetLocalPort());
    CEngineLink* link = CEngineLink::Get();
    CServiceManager* services = link ? link->GetServiceManager() : nullptr;
    if (!verdict && services) {
      CServiceManager::Guard guard(*services);
      for (const auto& [name, service] : *services) {
        const auto* tcp = dynamic_cast<const CTCPService*>(service);
        if (service->m_portNumber == port || (tcp && tcp->ListeningPort() == port)) {
          verdict = true;
          break;
        }
      }
    }
  }
  m_checkedAddress = address;
  m_checkedPort = port;
  m_checkedVerdict = verdict;
  return verdict;
}

void CSOCKSSession::ReadUdpRelay() {
  uint8_t* data = m_buffer.get() + kHeaderRoom;
  std::string host;
  uint16_t port = 0;
  const int count = m_udpRelay.RecvFrom(data, kBufferSize, host, port);
  if (count <= 0) return;
  if (host != m_clientAddress) {
    // From a remote host, for the client: only once the client has shown
    // where it receives, and only what still fits with the header.
    if (!m_clientUdpKnown || count > kMaxDatagram - static_cast<int>(kHeaderRoom)) return;
    uint8_t* framed = data - kHeaderRoom;
    socks::WriteDatagramHeader(framed, AddressOf(host), port);
    try {
      m_udpRelay.SendTo(framed, count + static_cast<int>(kHeaderRoom), m_clientUdpPort, m_clientUdpHost.c_str());
    } catch (const X1SocketException& e) {
      ServiceLog(CService::kLogDebug, "SOCKS UDP datagram to the client dropped: %s", e.message.c_str());
    }
    return;
  }
  m_clientUdpKnown = true;
  m_clientUdpHost = host;
  m_clientUdpPort = port;
  socks::DatagramHeader header;
  switch (socks::ParseDatagramHeader(data, static_cast<size_t>(count), header)) {
    case socks::DatagramParse::kShort:
      return;  // too short for its own header: dropped
    case socks::DatagramParse::kBadAddressType:
      ServiceLog(CService::kLogErrors, "Unsupported or invalid address type (%u) in SOCKS5 datagram - terminating",
                 static_cast<unsigned>(data[3]));
      End(kExitFailed);
      return;
    case socks::DatagramParse::kValid:
      break;
  }
  if (header.fragment != 0) {
    ServiceLog(CService::kLogErrors, "Fragmented SOCKS5 datagram - terminating");
    End(kExitFailed);
    return;
  }
  try {
    CheckHostName(header.host);
    // Resolved once, so that the check and the send see the same address.
    X1Socket probe;
    probe.Create(X1Socket::kDatagram);
    std::string address = header.host;
    if (header.addressType == socks::kAddressDomain) {
      probe.Connect(header.host, header.port);
      address = probe.GetPeerAddress();
    }
    if (IsEngineEndpoint(address, header.port)) {
      ServiceLog(CService::kLogErrors, "SOCKS UDP datagram to the engine's own port %s:%u dropped", address.c_str(),
                 static_cast<unsigned>(header.port));
      return;
    }
    m_udpRelay.SendTo(data + header.headerLength, count - static_cast<int>(header.headerLength), header.port,
                      address.c_str());
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogDebug, "SOCKS UDP datagram for %s:%u dropped: %s", header.host.c_str(),
               static_cast<unsigned>(header.port), e.message.c_str());
  }
}

void CSOCKSSession::ReadUdpInbound() {
  uint8_t* data = m_buffer.get() + kHeaderRoom;
  std::string host;
  uint16_t port = 0;
  const int count = m_udpInbound.RecvFrom(data, kBufferSize, host, port);
  if (count <= 0) return;
  if (!m_clientUdpKnown) {
    ServiceLog(CService::kLogDebug, "SOCKS UDP datagram from %s:%u dropped before the client's first",
               host.c_str(), static_cast<unsigned>(port));
    return;
  }
  if (count > kMaxDatagram - static_cast<int>(kHeaderRoom)) return;
  uint8_t* framed = data - kHeaderRoom;
  socks::WriteDatagramHeader(framed, AddressOf(host), port);
  try {
    m_udpRelay.SendTo(framed, count + static_cast<int>(kHeaderRoom), m_clientUdpPort, m_clientUdpHost.c_str());
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogDebug, "SOCKS UDP datagram to the client dropped: %s", e.message.c_str());
  }
}

bool CSOCKSSession::ExamineHandover(bool waitOver) {
  if (!m_referHTTP || (m_serverPort != 80 && m_serverPort != 8080)) {
    m_handoverChecked = true;
    return false;
  }
  char head[16];
  const int count = m_client.Peek(head, sizeof head);
  if (count <= 0) return m_handoverTimer != 0 && !waitOver;
  if (count <= 5 && !waitOver && MayBecomeHandoverWord(head, static_cast<size_t>(count))) {
    // A request line split early: its first word is waited for, briefly.
    // Nothing was read, so no read notification comes until then; the
    // timer looks again.
    StartTimer(m_handoverTimer, kHandoverPollMs);
    return true;
  }
  StopTimer(m_handoverTimer);
  m_handoverChecked = true;
  if (count <= 5 || !IsHandoverWord(head, static_cast<size_t>(count))) return false;
  Handover();
  return true;
}

void CSOCKSSession::Handover() {
  m_description = "handover";
  Announce();
  std::shared_ptr<CRight> right = m_accessRight;
  uint32_t logOptions = m_logOptions;
  std::shared_ptr<CLogFile> logFile = m_logFile;
  if (m_useSpecifiedPolicy) {
    CEngineLink* link = CEngineLink::Get();
    CServiceManager* services = link ? link->GetServiceManager() : nullptr;
    bool found = false;
    if (services) {
      CServiceManager::Guard guard(*services);
      if (const CService* policy = services->FindService(m_httpPolicy)) {
        right = policy->AccessRight();
        logOptions = policy->m_logOptions;
        logFile = policy->LogFile();
        found = true;
      }
    }
    if (!found) {
      ServiceLog(CService::kLogErrors, "Could not lookup specified WWW Server for HTTP Handover");
      End(kExitFailed);
      return;
    }
  }
  // The connection changes hands under a descriptor of its own, so that this
  // session's socket can be closed (and forgotten by the notifications)
  // without ending the connection.
  const int handle = fcntl(static_cast<int>(m_client.GetHandle()), F_DUPFD_CLOEXEC, 0);
  if (handle < 0) throw X1SocketException(errno);
  auto www = std::make_unique<CWWWSession>(static_cast<uint32_t>(handle));
  // The host the client asked for, never a reverse look-up's name: a PTR
  // record must not choose where the request goes or its cache key.
  www->SetReferredRequest(m_serverHost, m_serverPort, m_cacheReferred, m_authenticated ? m_authUser : std::string());
  www->SetAccessRight(std::move(right));
  www->SetLogFile(logOptions, std::move(logFile));
  www->SetTimeout(m_timeOutsOn != 0, m_timeout);
  // The end is claimed here, so that no other thread writes this session's
  // ending entries: it leaves without Traffic or Terminated lines.
  if (m_endCount.fetch_add(1) != 0) return;  // the WWW session closes its copy
  m_client.Close();
  if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
  CTCPSession::StartSession(std::move(www));
  if (CEngineLink* link = CEngineLink::Get()) {
    link->TerminateSession(*this, kExitNormal);
  } else {
    Exit(kExitNormal);
  }
}

void CSOCKSSession::OnClose(uint32_t handle) {
  if (Ended() || handle == X1Socket::kInvalidSocket) return;
  try {
    if (handle == m_client.GetHandle()) {
      if (m_streamRelay && m_server.GetHandle() != X1Socket::kInvalidSocket && !m_clientDone) {
        while ((m_lastRead = m_relay.Relay(m_client, m_server)) > 0) {
        }
        // A client that only ended its sending side still reads the answer:
        // the server is told the same, and the relay goes on until it closes.
        m_clientDone = true;
        ::shutdown(static_cast<int>(m_server.GetHandle()), SHUT_WR);
        return;
      }
      if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
      End(kExitNormal);
    } else if (handle == m_server.GetHandle()) {
      while ((m_lastRead = m_relay.Relay(m_server, m_client)) > 0) {
      }
      m_client.Close();
      m_server.Close();
      End(kExitNormal);
    }
  } catch (const X1SocketException&) {
    End(kExitFailed);
  }
}
