/*
 * Runs one Telnet gateway connection in two phases. In command mode, ReadClient feeds each client
 * byte to CommandByte, which builds the destination line, queues echo through SendByte into
 * m_clientOut and passes IAC sequences to Negotiate. A finished line goes to
 * ProcessConnectRequest, which parses it, connects m_server and sets m_relaying. From then on,
 * client bytes go to the server and ReadServer relays the server's bytes back. FlushClient sends
 * the queued echo before any text, so the client's output stays in order.
 */
#include "gateways/CTelnetSession.h"

#include <strings.h>

#include <cctype>

#include "framework/CEngineLink.h"
#include "framework/CService.h"

CTelnetSession::CTelnetSession(uint32_t acceptedHandle) : CTwoEndTCPSession(acceptedHandle) {
  m_serverPort = 23;
  m_description = "Telnet:";
}

void CTelnetSession::Serve() {
  // Announces that the gateway will echo and suppress go-ahead, and asks the client to suppress
  // go-ahead too, so the client sends keystrokes one by one without echoing them locally.
  static const uint8_t kGreeting[] = {IAC, WILL, OPT_ECHO, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA};
  m_client.Send(kGreeting, sizeof kGreeting);
  if (m_echo) SendText(m_prompt);
}

void CTelnetSession::OnAccessDenied() {
  try {
    SendText("Access Denied\r\n");
  } catch (const X1SocketException&) {
  }
}

void CTelnetSession::SendByte(uint8_t byte) {
  if (m_echo) m_clientOut += static_cast<char>(byte);
}

void CTelnetSession::FlushClient() {
  if (m_clientOut.empty()) return;
  std::string out;
  out.swap(m_clientOut);
  m_client.Send(out.data(), static_cast<int>(out.size()));
}

void CTelnetSession::SendText(const std::string& text) {
  // Flushing first keeps the queued echo ahead of the text, e.g. a typed line's CRLF before the
  // next prompt.
  FlushClient();
  m_client.Send(text.data(), static_cast<int>(text.size()));
}

void CTelnetSession::OnRead(uint32_t handle) {
  Touch();
  try {
    if (handle == m_server.GetHandle() && handle != X1Socket::kInvalidSocket) {
      ReadServer();
    } else if (handle == m_client.GetHandle() && handle != X1Socket::kInvalidSocket) {
      ReadClient();
    }
  } catch (const X1SocketException& e) {
    m_clientOut.clear();
    ServiceLog(CService::kLogErrors, "Caught socket exception in CTelnetSession::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    m_clientOut.clear();
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CTelnetSession::OnRead() - terminating");
    End(kExitFailed);
  }
}

void CTelnetSession::ReadServer() { m_lastServerRead = m_relay.Relay(m_server, m_client); }

// Takes what is queued in one read and handles it byte by byte, exactly as
// one notification per byte would, without a round trip for each.
void CTelnetSession::ReadClient() {
  // Towards a Telnet server the bytes pass unchanged.
  if (m_relaying && m_serverPort == 23) {
    m_relay.Relay(m_client, m_server);
    return;
  }
  uint8_t buffer[kRelayBufferSize];
  const int count = m_client.Recv(buffer, sizeof buffer);
  std::string toServer;
  // Stops as soon as a byte has ended the session, e.g. the end of a QUIT line, so later bytes of
  // the same read are not handled.
  for (int i = 0; i < count && !Ended(); ++i) {
    uint8_t byte = buffer[i];
    if (m_relaying) {
      // Other ports get a line feed in place of a zero byte, as in command mode, where both 0 and
      // 10 end a line.
      if (m_serverPort != 23 && byte == 0) byte = 10;
      toServer += static_cast<char>(byte);
      continue;
    }
    CommandByte(byte);
  }
  if (Ended()) return;
  FlushClient();
  if (!toServer.empty()) m_server.Send(toServer.data(), static_cast<int>(toServer.size()));
}

void CTelnetSession::CommandByte(uint8_t byte) {
  if (m_iacState == 1) {
    m_iacCommand = byte;
    m_iacState = 2;
    return;
  }
  if (m_iacState == 2) {
    m_iacState = 0;
    Negotiate(m_iacCommand, byte);
    return;
  }
  // Bytes 0 and 10 end the line and echo CRLF, while 13 is ignored, so CR LF ends one line rather
  // than two; an empty line only repeats the prompt.
  switch (byte) {
    case IAC:
      m_iacState = 1;
      break;
    case 0:
    case 10:
      SendByte(13);
      SendByte(10);
      if (!m_line.empty()) {
        ProcessConnectRequest();
      } else if (m_echo) {
        SendText(m_prompt);
      }
      m_line.clear();
      break;
    case 8:
      // Backspace erases the last character on screen with BS, space, BS, and does nothing on an
      // empty line.
      if (!m_line.empty()) {
        SendByte(8);
        SendByte(32);
        SendByte(8);
        m_line.pop_back();
      }
      break;
    case 13:
      break;
    default:
      if (m_line.size() >= kMaxLineLength) break;
      SendByte(byte);
      m_line += static_cast<char>(byte);
      break;
  }
}

void CTelnetSession::Negotiate(uint8_t command, uint8_t option) {
  // Each answer is IAC, verb, option, queued like the echo, so it goes out only while echo is on.
  auto reply = [this](uint8_t answer, uint8_t opt) {
    SendByte(IAC);
    SendByte(answer);
    SendByte(opt);
  };
  if (option == OPT_ECHO) {
    if (command == DO) {
      m_echo = true;
      reply(WILL, OPT_ECHO);
    } else if (command == DONT) {
      m_echo = false;
      reply(WONT, OPT_ECHO);
    }
  } else if (option == OPT_SGA) {
    if (command == DO) {
      reply(WILL, OPT_SGA);
    } else if (command == DONT) {
      reply(WILL, OPT_SGA);
      command = DO;
    }
  } else if (command == DO || command == DONT) {
    reply(WONT, option);
  }
  if (m_negotiationCount < kMaxNegotiations) {
    m_negotiatedOptions[m_negotiationCount] = option;
    m_negotiatedCommands[m_negotiationCount] = command;
    ++m_negotiationCount;
  }
}

// E.g. "host:8080" gives host "host" and port 8080, "host 25" gives port 25, "host" gives 23, and
// "host:" or "host:x" gives 0; a colon is looked for before a space.
void CTelnetSession::ParseDestination(const std::string& line, std::string& host, uint32_t& port) {
  size_t split = line.find(':');
  if (split == std::string::npos) split = line.find(' ');
  if (split == std::string::npos) {
    host = line;
    port = 23;
    return;
  }
  host = line.substr(0, split);
  port = 0;
  for (size_t i = split + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    // Past the largest port the value no longer grows; the connect refuses it.
    if (port <= 65535) port = port * 10 + static_cast<uint32_t>(line[i] - '0');
  }
}

void CTelnetSession::ProcessConnectRequest() {
  std::string host;
  uint32_t port = 23;
  ParseDestination(m_line, host, port);
  m_serverHost = host;
  m_serverPort = port;
  m_description = port == 23 ? "Telnet: " + host : "Telnet: " + host + ":" + std::to_string(port);
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
  }
  AuditLog(32, "%s", "");
  ServiceLog(CService::kLogRequest, "%s", "");
  if (strcasecmp(host.c_str(), "QUIT") == 0 || strcasecmp(host.c_str(), "EXIT") == 0) {
    FlushClient();
    End(kExitNormal);
    return;
  }
  if (!CheckAccess(0)) return;
  try {
    SendText("Connecting to host " + host + "...");
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
    // A failed attempt may have left the socket of the one before.
    if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
    m_server.Create(X1Socket::kStream);
    ConnectServer(m_server, host, port);
    SendText("Connected\r\n");
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
    // A Telnet server receives the client's recorded negotiations as IAC, command, option triples,
    // in the order they arrived.
    if (port == 23) {
      std::string replay;
      for (int i = 0; i < m_negotiationCount; ++i) {
        replay += static_cast<char>(IAC);
        replay += static_cast<char>(m_negotiatedCommands[i]);
        replay += static_cast<char>(m_negotiatedOptions[i]);
      }
      if (!replay.empty()) m_server.Send(replay.data(), static_cast<int>(replay.size()));
    }
    m_relaying = true;
    m_echo = false;
  } catch (const X1SocketException& e) {
    // The half-made socket is closed and the error is shown; m_relaying stays false, so the user
    // can type another destination.
    try {
      if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
    } catch (const X1SocketException&) {
    }
    SendText(e.message + "\r\n");
    ServiceLog(CService::kLogErrors, "Caught socket exception in CTelnetSession::ProcessConnectRequest() %s",
               e.message.c_str());
  }
}

void CTelnetSession::OnClose(uint32_t handle) {
  if (handle == X1Socket::kInvalidSocket) return;
  const bool fromServer = handle == m_server.GetHandle();
  if (!fromServer && handle != m_client.GetHandle()) return;
  // Each step has its own try, so a failed notice or flush still closes both sockets and ends the
  // session.
  try {
    if (fromServer) SendText("Connection terminated by remote host\r\n");
  } catch (const X1SocketException&) {
  }
  try {
    FlushClient();
  } catch (const X1SocketException&) {
  }
  try {
    m_client.Close();
    if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
    End(kExitNormal);
  } catch (const X1SocketException&) {
    End(kExitFailed);
  }
}
