/*
 * Proxies one POP3 client. The client gets the gateway's own greeting at once, and its first
 * complete line other than CAPA is parsed as the user command that names the server. The session
 * then connects to that server, waits for the server's greeting and sends the login line for the
 * client; after that, OnRead relays bytes each way. One flag per side switches that socket from
 * command handling to plain relaying, and a non-zero m_endCount stops all handling once the
 * session is ending. Socket exceptions end the session as failed.
 */
#include "gateways/CPOP3Session.h"

#include <strings.h>

#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "framework/CService.h"
#include "gateways/GatewayUser.h"

namespace {

// Reads per notification, bounded so that both directions are served in turn.
constexpr int kReadsPerNotification = 32;

}  // namespace

CPOP3Session::CPOP3Session(uint32_t acceptedHandle, uint8_t separator)
    : CTwoEndTCPSession(acceptedHandle), m_separator(separator) {
  m_serverPort = kDefaultPort;
  m_description = "POP3:";
}

CPOP3Session::ParseResult CPOP3Session::ParseUserCommand(const std::string& line, char separator,
                                                         uint32_t connectMethod, uint32_t nonProxyAction,
                                                         const std::string& nonProxyHost, uint32_t nonProxyPort,
                                                         Destination& destination) {
  const std::string argument = UserCommandArgument(line);
  Destination parsed;
  const size_t at = argument.find(separator);
  if (at != std::string::npos) {
    if (!SplitUserDestination(argument, separator, kDefaultPort, parsed.user, parsed.host, parsed.port)) {
      return ParseResult::kBad;
    }
    parsed.description = "POP3: " + parsed.user + " at " + parsed.host;
    // The port appears in the description only when a colon follows the separator, so "USER
    // alice#pop.example" is described without a port.
    if (argument.find(':', at) != std::string::npos) parsed.description += ":" + std::to_string(parsed.port);
  } else if (connectMethod != kConnectDirect) {
    // The upstream is told the destination in the user name it gets.
    parsed.user = argument;
    // Port 0 marks the piped case: LoginLine then sends the user exactly as the client gave it,
    // with no host added.
    parsed.port = 0;
    parsed.description = "POP3: user " + argument + " piped through proxy";
  } else if (nonProxyAction == 0) {
    return ParseResult::kNonProxyRefused;
  } else if (nonProxyAction == 1 && !nonProxyHost.empty()) {
    parsed.user = argument;
    parsed.host = nonProxyHost;
    parsed.port = nonProxyPort;
    parsed.description = "POP3: " + parsed.user + " at " + parsed.host;
    // The configured port is shown only when it is not 110.
    if (parsed.port != kDefaultPort) parsed.description += ":" + std::to_string(parsed.port);
  } else {
    return ParseResult::kBad;
  }
  // `destination` is written only on success; on kBad or kNonProxyRefused it keeps whatever the
  // caller had in it.
  destination = std::move(parsed);
  return ParseResult::kDestination;
}

std::string CPOP3Session::LoginLine(uint32_t connectMethod, const std::string& user, const std::string& host,
                                    uint32_t port) {
  // An upstream gateway of the same kind needs the destination in its turn,
  // always after "#", whatever separator this gateway's clients use.
  if (connectMethod == kConnectSameProtocol && port != 0) {
    // For example, user "bob", host "mx" and port 110 give "USER bob#mx"; port 995 gives "USER
    // bob#mx:995". Any other connect method, or port 0, sends the bare user.
    if (port == kDefaultPort) return "USER " + user + "#" + host + "\r\n";
    return "USER " + user + "#" + host + ":" + std::to_string(port) + "\r\n";
  }
  return "USER " + user + "\r\n";
}

// The client is greeted before any server is chosen; the real server's greeting is handled later,
// in ReadServerGreeting.
void CPOP3Session::Serve() { SendClient("+OK Portava Engine POP3 Gateway ready\r\n"); }

void CPOP3Session::OnAccessDenied() {
  try {
    SendClient("-ERR Access Denied\r\n");
  } catch (const X1SocketException&) {
    // The client has gone; the refusal is logged all the same.
  }
}

void CPOP3Session::SendClient(const std::string& text) { m_client.Send(text.data(), static_cast<int>(text.size())); }

void CPOP3Session::GetActivityValue(uint32_t code, CPVDataObject& value) {
  // The POP3 user code reports the name taken from the user command; every other code is answered
  // by the two-end session.
  if (code == kActivityPOP3User) {
    value.SetText(m_popUser);
  } else {
    CTwoEndTCPSession::GetActivityValue(code, value);
  }
}

void CPOP3Session::OnRead(uint32_t handle) {
  Touch();
  // Touch runs before these checks, so even an ignored notification counts as activity.
  if (handle == X1Socket::kInvalidSocket || m_endCount.load() != 0) return;
  try {
    if (handle == m_client.GetHandle()) {
      // Until the user command has been handled, client data is read line by line as a command
      // instead of being relayed.
      if (m_clientRelaying) {
        Relay(m_client, m_server);
      } else {
        ReadClientCommand();
      }
    } else if (handle == m_server.GetHandle()) {
      if (m_serverRelaying) {
        Relay(m_server, m_client);
      } else {
        ReadServerGreeting();
      }
    }
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CPOP3Session::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CPOP3Session::OnRead() - terminating");
    End(kExitFailed);
  }
}

void CPOP3Session::Relay(X1Socket& from, X1Socket& to) {
  char buffer[kRelayBufferSize];
  // This makes at most 32 reads of up to 2048 bytes per notification; a read of zero or less stops
  // early, and its result is kept in m_lastRead.
  for (int reads = 0; reads < kReadsPerNotification; ++reads) {
    m_lastRead = from.Recv(buffer, sizeof buffer);
    if (m_lastRead <= 0) return;
    to.Send(buffer, m_lastRead);
  }
}

void CPOP3Session::ReadClientCommand() {
  if (m_client.Available() == 0) return;
  std::string line;
  m_client.RecvLine(line, kLineWaitMs);
  // An invalid handle after the read means the socket was closed while the line was awaited.
  if (m_client.GetHandle() == X1Socket::kInvalidSocket) return;
  // A line cut short by the client's close; the close notification follows.
  if (line.empty() || line.back() != '\n') return;
  // Mail clients ask for the capabilities before they log in; they take a
  // refusal as "USER and PASS only" and go on with their user command.
  if (line.size() >= 4 && strncasecmp(line.c_str(), "CAPA", 4) == 0) {
    SendClient("-ERR Send USER user#host first\r\n");
    return;
  }
  Destination destination;
  const ParseResult result =
      ParseUserCommand(line, static_cast<char>(m_separator), m_connectMethod, m_nonProxyRequestAction,
                       m_nonProxyRequestHost, m_nonProxyRequestPort, destination);
  // Both failure results send the client the same error and close the session; only a refused
  // non-proxy request is logged, with the line the client sent.
  if (result != ParseResult::kDestination) {
    if (result == ParseResult::kNonProxyRefused) {
      ServiceLog(CService::kLogErrors, "Non proxy request rejected - client sent %s", TrimLineEnd(line).c_str());
    }
    SendClient("-ERR bad username\r\n");
    CloseBoth(kExitFailed);
    return;
  }
  m_popUser = destination.user;
  m_serverHost = destination.host;
  m_serverPort = destination.port;
  m_description = destination.description;
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
  }
  AuditLog(32, "%s", "");
  ServiceLog(CService::kLogRequest, "%s", "");
  // When access is refused, nothing more is done here: no server is contacted and relaying never
  // starts.
  if (!CheckAccess(0)) return;
  try {
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
    m_server.Create(X1Socket::kStream);
    ConnectServer(m_server, m_serverHost, m_serverPort);
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
  } catch (const X1SocketException& e) {
    // The client learns why before the session ends.
    try {
      SendClient("-ERR " + e.message + "\r\n");
    } catch (const X1SocketException&) {
    }
    // The exception goes on to OnRead, which logs it and ends the session as failed.
    throw;
  }
  // This is set only once the server connection is ready; from then on, client bytes go straight
  // to the server.
  m_clientRelaying = true;
}

void CPOP3Session::ReadServerGreeting() {
  if (m_server.Available() == 0) return;
  std::string line;
  m_server.RecvLine(line, kLineWaitMs);
  if (m_server.GetHandle() == X1Socket::kInvalidSocket) return;
  if (line.empty() || line.back() != '\n') {
    // The server closed before it finished its greeting.
    SendClient("-ERR Server response was too slow");
    ServiceLog(CService::kLogErrors, "Server response was too slow - sent %s", TrimLineEnd(line).c_str());
    CloseBoth(kExitFailed);
    return;
  }
  // On "+OK" the server's greeting is not passed on, because the client already has the gateway's.
  // The gateway logs in instead, and the server's answer reaches the client through the relay.
  if (line.compare(0, 3, "+OK") == 0) {
    const std::string login = LoginLine(m_connectMethod, m_popUser, m_serverHost, m_serverPort);
    m_server.Send(login.data(), static_cast<int>(login.size()));
  } else {
    // Any other greeting is passed to the client as it came.
    SendClient(line);
  }
  // Relaying starts in either case.
  m_serverRelaying = true;
}

void CPOP3Session::CloseBoth(uint32_t code) {
  m_client.Close();
  // The server socket may never have been created, for example when the user command was bad.
  if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
  End(code);
}

void CPOP3Session::OnClose(uint32_t handle) {
  if (handle == X1Socket::kInvalidSocket || m_endCount.load() != 0) return;
  try {
    if (handle == m_client.GetHandle()) {
      // A client that leaves ends the session as failed; a server that closes ends it normally.
      CloseBoth(kExitFailed);
    } else if (handle == m_server.GetHandle()) {
      CloseBoth(kExitNormal);
    }
  } catch (const X1SocketException&) {
    End(kExitFailed);
  }
}
