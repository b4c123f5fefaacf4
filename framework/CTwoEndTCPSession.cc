#include "framework/CTwoEndTCPSession.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "engine/store/ReplaceableTexts.h"
#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"

namespace {

constexpr int kHostLookupFailed = 10022;  // also the code of an invalid argument

std::string ErrorText(const char* section, const char* name, const char* defaultText) {
  return ReplaceableText(section, name, defaultText);
}

// The target's IPv4 address in network order; a dotted address is taken as
// it stands, without a look-up.
bool ResolveIPv4(const std::string& host, in_addr& address) {
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

// Like the socket layer's own look-up, with the same failure.
in_addr ResolveOrThrow(const std::string& host) {
  in_addr address{};
  if (ResolveIPv4(host, address)) return address;
  // The administrator's text is not used as a format: only its first "%s"
  // is replaced.
  std::string text = SocketErrorText("HostnameLookupFailed", "Host name lookup for '%s' failed");
  if (const size_t slot = text.find("%s"); slot != std::string::npos) text.replace(slot, 2, host);
  throw X1SocketException(kHostLookupFailed, text);
}

std::string DottedText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// 127.0.0.0/8, and 0.0.0.0/8, which a connect takes to mean this host.
bool IsLoopback(uint32_t address) {
  const uint32_t first = ntohl(address) >> 24;
  return first == 127 || first == 0;
}

bool IsLoopbackText(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && IsLoopback(address.s_addr);
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

std::string FormatHostPortText(const std::string& text, const std::string& host, uint32_t port) {
  // One pass over the administrator's text, in whichever order the two
  // appear; what is put in is never searched again, so a host holding "%u"
  // stays as it is.
  std::string out;
  bool hostDone = false;
  bool portDone = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == 's' && !hostDone) {
        out += host;
        hostDone = true;
        ++i;
        continue;
      }
      if (text[i + 1] == 'u' && !portDone) {
        out += std::to_string(port);
        portDone = true;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

CTwoEndTCPSession::CTwoEndTCPSession(uint32_t acceptedHandle) : CTCPSession(acceptedHandle) {
  m_hasServerSide = 1;
}

bool CTwoEndTCPSession::IsOwnAddress(const std::string& address) {
  if (CTCPSession::IsOwnAddress(address)) return true;
  if (m_server.GetHandle() == X1Socket::kInvalidSocket) return false;
  try {
    if (m_serverLocalAddress.empty()) m_serverLocalAddress = m_server.GetLocalAddress();
  } catch (const X1SocketException&) {
    return false;
  }
  return address == m_serverLocalAddress;
}

uint32_t CTwoEndTCPSession::BytesSentToServer() const { return static_cast<uint32_t>(m_server.GetBytesSent()); }
uint32_t CTwoEndTCPSession::BytesReceivedFromServer() const {
  return static_cast<uint32_t>(m_server.GetBytesReceived());
}

void CTwoEndTCPSession::GetActivityValue(uint32_t code, CPVDataObject& value) {
  if (code == 2) {
    value.SetText(m_serverHost);
  } else if (code == 3) {
    value.SetUnsigned(m_serverPort);
  } else {
    CTCPSession::GetActivityValue(code, value);
  }
}

bool CTwoEndTCPSession::IsLocalAddress(uint32_t address) {
  if (IsLoopback(address)) return true;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
    found = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(interfaces);
  return found;
}

void CTwoEndTCPSession::CheckDestination(uint32_t address, uint32_t port, const std::string& host,
                                         bool clientChosen) {
  const bool byClient = clientChosen && !m_administratorDestination;
  // Each hop through the engine itself costs a session and two descriptors,
  // and a chain of them ends only when the descriptors run out. A client may
  // name none of the engine's listeners; an administrator may chain one
  // service through another, but not through the service itself.
  if (CEngineLink* link = CEngineLink::Get(); link && link->IsOwnListener(address, static_cast<uint16_t>(port))) {
    bool loop = byClient;
    if (!loop) {
      try {
        loop = m_client.GetHandle() != X1Socket::kInvalidSocket && m_client.GetLocalPort() == port;
      } catch (const X1SocketException&) {
      }
    }
    if (loop) {
      const std::string text = ErrorText(kSocketErrorsSection, "OwnListenerRefused",
                                         "Connection to %s:%u refused - the destination is this proxy itself");
      throw X1SocketException(0, FormatHostPortText(text, host, port));
    }
  }
  // What listens on loopback only (the remote control service while the
  // administrator has no password) is meant for this machine alone. A client
  // whose address is unknown counts as remote.
  if (byClient && IsLoopback(address) && !IsLoopbackText(m_clientAddress)) {
    const std::string text =
        ErrorText(kSocketErrorsSection, "LoopbackRefused",
                  "Connection to %s:%u refused - loopback destinations are open to local clients only");
    throw X1SocketException(0, FormatHostPortText(text, host, port));
  }
}

uint32_t CTwoEndTCPSession::ResolveUpstream() {
  const in_addr proxy = ResolveOrThrow(m_proxyServer);
  CheckDestination(proxy.s_addr, m_proxyPort, m_proxyServer, false);
  return proxy.s_addr;
}

void CTwoEndTCPSession::CheckTargetName(const std::string& host, uint32_t port) {
  // Without an engine and with a client on loopback no rule can refuse, and
  // the look-up would be for nothing.
  if (!CEngineLink::Get() && (m_administratorDestination || IsLoopbackText(m_clientAddress))) return;
  in_addr target{};
  if (ResolveIPv4(host, target)) CheckDestination(target.s_addr, port, host, true);
}

bool CTwoEndTCPSession::IsBlockedInIO(uint32_t idleMs) const {
  return CTCPSession::IsBlockedInIO(idleMs) || SocketBlockedTooLong(m_server, idleMs);
}

void CTwoEndTCPSession::AbortSockets() {
  // Either side may be the one written to; both go, so that the thread does
  // not block on the other next.
  CTCPSession::AbortSockets();
  m_server.Abort();
}

void CTwoEndTCPSession::ConnectTo(X1Socket& connection, uint32_t address, uint32_t port) {
  // A client that has gone needs no server; one that only ended its input
  // may still be waiting for the answer where the protocol gives one.
  connection.WatchClientWhileConnecting(m_client.GetHandle(), !m_clientMayEndInputFirst);
  connection.Connect(DottedText(address), static_cast<uint16_t>(port));
}

void CTwoEndTCPSession::ConnectServer(X1Socket& connection, const std::string& host, uint32_t port) {
  // A port that does not fit would silently connect somewhere else.
  if (port > 65535) throw X1SocketException(kHostLookupFailed);
  switch (m_connectMethod) {
    case kConnectDirect: {
      // Connecting to the address that was checked, not to the name again:
      // a second look-up could answer differently.
      const in_addr target = ResolveOrThrow(host);
      CheckDestination(target.s_addr, port, host, true);
      ConnectTo(connection, target.s_addr, port);
      break;
    }
    case kConnectSameProtocol: {
      const uint32_t proxy = ResolveUpstream();
      if (IsLocalAddress(proxy)) CheckTargetName(host, port);
      ConnectTo(connection, proxy, m_proxyPort);
      break;
    }
    case kConnectSOCKS4:
      ConnectSOCKS4(connection, host, port);
      break;
    case kConnectHTTP:
      ConnectHTTP(connection, host, port);
      break;
    default:
      break;
  }
}

void CTwoEndTCPSession::ConnectSOCKS4(X1Socket& connection, const std::string& host, uint32_t port) {
  const uint32_t proxy = ResolveUpstream();
  ConnectTo(connection, proxy, m_proxyPort);
  in_addr address{};
  if (!ResolveIPv4(host, address)) {
    const std::string text =
        ErrorText("ErrorStrings\\SocketErrors", "HostnameLookupFailed", "Host name lookup for '%s' failed");
    throw X1SocketException(kHostLookupFailed, FormatHostPortText(text, host, port));
  }
  if (IsLocalAddress(proxy)) CheckDestination(address.s_addr, port, host, true);
  std::string request;
  request += static_cast<char>(4);
  request += static_cast<char>(1);
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  request.append(reinterpret_cast<const char*>(&address.s_addr), 4);
  request += m_socks4UserId.substr(0, kMaxSOCKS4UserId);
  request += '\0';
  connection.Send(request.data(), static_cast<int>(request.size()));

  unsigned char reply[8];
  const int got = connection.RecvFixedAmount(reply, sizeof reply, kUpstreamWaitMs);
  if (got == 8 && reply[1] == 90) return;
  if (got == 8) {
    const std::string text =
        ErrorText("ErrorStrings\\SOCKS", "AccessDenied", "SOCKS4 connect to %s:%u failed - denied by SOCKS server");
    throw X1SocketException(0, FormatHostPortText(text, host, port));
  }
  const std::string text = ErrorText("ErrorStrings\\SOCKS", "NoResponse",
                                     "SOCKS4 connect to %s:%u failed - no response from SOCKS server");
  throw X1SocketException(0, FormatHostPortText(text, host, port));
}

void CTwoEndTCPSession::ConnectHTTP(X1Socket& connection, const std::string& host, uint32_t port) {
  const uint32_t proxy = ResolveUpstream();
  if (IsLocalAddress(proxy)) CheckTargetName(host, port);
  ConnectTo(connection, proxy, m_proxyPort);
  const std::string request = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.0\r\n\r\n";
  connection.Send(request.data(), static_cast<int>(request.size()));

  auto refuse = [&]() {
    const std::string text = ErrorText("ErrorStrings\\SSL", "BadResponse",
                                       "SSLTunnelling connect to %s:%u failed - bad response from HTTP server");
    return X1SocketException(0, FormatHostPortText(text, host, port));
  };
  std::string line;
  connection.RecvLine(line, kUpstreamWaitMs);
  // Today's proxies answer with version 1.1; both versions mean the same here.
  const bool accepted =
      line.size() > 16 && (StartsWithNoCase(line, "HTTP/1.0 200") || StartsWithNoCase(line, "HTTP/1.1 200"));
  if (!accepted) throw refuse();
  // The rest of the reply's header block is taken off the connection, line
  // by line up to the empty line, so that none of it reaches the client even
  // when it arrives in pieces.
  size_t headerBytes = 0;
  for (;;) {
    connection.RecvLine(line, kUpstreamWaitMs);
    if (line.empty() || line.back() != '\n') throw refuse();  // closed before the header block ended
    if (line == "\r\n" || line == "\n") return;
    headerBytes += line.size();
    if (headerBytes > kMaxConnectReplyHeader) throw refuse();
  }
}
