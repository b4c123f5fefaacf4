// ConnectServer against scripted upstream servers on loopback: the bytes each
// method sends, the replies it accepts, and the texts of its refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/CTwoEndTCPSession.h"

namespace {

// One connection's worth of upstream: reads the request (up to `expect`
// bytes, or until the CONNECT request's blank line), then writes the reply
// pieces and either keeps the connection open a moment or closes it.
class ScriptedUpstream {
 public:
  // Binds port 0 on loopback so the system picks a free port, which getsockname then reads back
  // for Port(). Serving starts at once on its own thread, so a connection made right after
  // construction is accepted.
  ScriptedUpstream(std::vector<std::string> replies, size_t expect) : m_replies(std::move(replies)), m_expect(expect) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    listen(m_listener, 4);
    m_thread = std::thread([this] { Serve(); });
  }
  // Joins before closing the listener, so Serve never polls or accepts on a closed descriptor.
  ~ScriptedUpstream() {
    if (m_thread.joinable()) m_thread.join();
    close(m_listener);
  }
  uint16_t Port() const { return m_port; }
  // Joins the serving thread first, so m_request is complete and no longer written when it is
  // read; call it only after the method under test has returned or thrown.
  const std::string& Request() {
    if (m_thread.joinable()) m_thread.join();
    return m_request;
  }

 private:
  // Waits up to 5 s for one connection, then reads until m_expect bytes, the blank line ending a
  // CONNECT header, a close or error from the peer, or a 5 s deadline, whichever comes first.
  void Serve() {
    pollfd p{m_listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const int fd = accept(m_listener, nullptr, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[512];
    while (m_request.size() < m_expect && std::chrono::steady_clock::now() < deadline) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 200) != 1) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      m_request.append(buffer, static_cast<size_t>(n));
      if (m_request.ends_with("\r\n\r\n")) break;
    }
    // Sending each piece 50 ms apart lets pieces arrive as separate reads, which is how the split
    // header case reaches the method under test.
    for (const std::string& piece : m_replies) {
      send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Keeps the connection open a little longer so a reply that needs no close is read before the
    // close; a script with no blank line still ends in a close.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);
  }

  std::vector<std::string> m_replies;
  // For SOCKS4 with an empty user id this is 9, the 8 fixed request bytes plus the user id's
  // terminating zero; with an 80-byte user id it is 9 + 80.
  size_t m_expect;
  int m_listener;
  uint16_t m_port = 0;
  std::string m_request;
  std::thread m_thread;
};

class Relay : public CTwoEndTCPSession {
 public:
  // Points the session at the scripted upstream on 127.0.0.1. The client address is loopback too,
  // so the loopback-only rule tested below does not refuse these connections to a local upstream.
  Relay(uint32_t method, uint16_t proxyPort, std::string userId = "") {
    m_connectMethod = method;
    m_proxyServer = "127.0.0.1";
    m_proxyPort = proxyPort;
    m_socks4UserId = std::move(userId);
    m_clientAddress = "127.0.0.1";
  }
};

// A loopback port that takes connections into its backlog and never answers.
class SilentListener {
 public:
  // Its backlog of 64 lets direct connections complete without an accept, so an allowed case ends
  // connected while nothing is ever sent.
  SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    listen(m_fd, 64);
  }
  ~SilentListener() { close(m_fd); }
  uint16_t Port() const { return m_port; }

 private:
  int m_fd;
  uint16_t m_port = 0;
};

// Reads what arrives within a short time.
std::string Drain(X1Socket& socket) {
  std::string got;
  char buffer[256];
  // About 20 tries 20 ms apart; reads that return zero or less are skipped, so what arrives within
  // roughly 400 ms is kept.
  for (int i = 0; i < 20; ++i) {
    const int n = socket.Recv(buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

// An 8-byte reply: a zero byte, the given code, then six zero bytes.
std::string SOCKS4Reply(uint8_t code) { return std::string("\0", 1) + static_cast<char>(code) + std::string(6, '\0'); }

TEST(ConnectServer, SOCKS4RequestCarriesDottedTargetAndCutUserId) {
  // The reply code 90 is accepted; the test checks only the bytes the method sent.
  ScriptedUpstream upstream({SOCKS4Reply(90)}, 9 + 80);
  Relay relay(CTwoEndTCPSession::kConnectSOCKS4, upstream.Port(), std::string(100, 'u'));
  X1Socket connection;
  connection.Create(X1Socket::kStream);
  relay.ConnectServer(connection, "10.1.2.3", 0x1234);
  // The 100-byte user id arrives cut to 80 bytes, followed by its terminating zero.
  const std::string expected = std::string("\x04\x01\x12\x34\x0a\x01\x02\x03", 8) + std::string(80, 'u') + '\0';
  EXPECT_EQ(upstream.Request(), expected);
}

TEST(ConnectServer, SOCKS4Refusals) {
  struct Case {
    std::vector<std::string> replies;
    std::string text;
  } cases[] = {
      {{SOCKS4Reply(91)}, "SOCKS4 connect to 10.0.0.1:23 failed - denied by SOCKS server"},
      {{SOCKS4Reply(92)}, "SOCKS4 connect to 10.0.0.1:23 failed - denied by SOCKS server"},
      {{SOCKS4Reply(93)}, "SOCKS4 connect to 10.0.0.1:23 failed - denied by SOCKS server"},
      {{std::string("\0\x5a\0", 3)}, "SOCKS4 connect to 10.0.0.1:23 failed - no response from SOCKS server"},
  };
  // Codes 91, 92 and 93 all give the same denial text. A reply cut short before its 8 bytes,
  // followed by a close, counts as no response. Each refusal is an X1SocketException with code 0.
  for (const Case& c : cases) {
    ScriptedUpstream upstream(c.replies, 9);
    Relay relay(CTwoEndTCPSession::kConnectSOCKS4, upstream.Port());
    X1Socket connection;
    connection.Create(X1Socket::kStream);
    try {
      relay.ConnectServer(connection, "10.0.0.1", 23);
      ADD_FAILURE() << c.text;
    } catch (const X1SocketException& e) {
      EXPECT_EQ(e.code, 0);
      EXPECT_EQ(e.message, c.text);
    }
  }
}

TEST(ConnectServer, SOCKS4UnresolvableTargetIsNamed) {
  // With no replies and an expectation of 0, the upstream reads nothing and sends nothing; the
  // failure must come from the lookup, and its message quotes the name in full.
  ScriptedUpstream upstream({}, 0);
  Relay relay(CTwoEndTCPSession::kConnectSOCKS4, upstream.Port());
  X1Socket connection;
  connection.Create(X1Socket::kStream);
  try {
    // A label too long to encode fails in the resolver without a query.
    const std::string unresolvable = std::string(70, 'h') + ".invalid";
    relay.ConnectServer(connection, unresolvable, 23);
    ADD_FAILURE();
  } catch (const X1SocketException& e) {
    // The lookup failure carries this nonzero code, unlike the protocol refusals, which carry 0.
    EXPECT_EQ(e.code, 10022);
    EXPECT_EQ(e.message, "Host name lookup for '" + std::string(70, 'h') + ".invalid' failed");
  }
}

// Only replies whose status line is accepted and which reach the blank line pass; whatever follows
// the header block must reach the client unchanged, as "DATA".
TEST(ConnectServer, HTTPConnectReplies) {
  struct Case {
    std::vector<std::string> replies;
    bool accepted;
  } cases[] = {
      {{"HTTP/1.0 200 Connection established\r\n\r\nDATA"}, true},
      {{"HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\nDATA"}, true},
      {{"http/1.0 200 connection established\r\n\r\nDATA"}, true},
      // The header block split over two writes: none of it may reach the client.
      {{"HTTP/1.0 200 Connection established\r\nVia: a\r\n", "Via: b\r\n\r\nDATA"}, true},
      {{"HTTP/1.0 403 Forbidden for you\r\n\r\n"}, false},
      {{"HTTP/1.0 200\r\n\r\n"}, false},  // too short a line
      {{"HTTP/2.0 200 Connection established\r\n\r\n"}, false},
      {{"HTTP/1.0 200 Connection established\r\n"}, false},  // closes before the blank line
  };
  for (const Case& c : cases) {
    // An expectation of 1000 is never reached by the short request, so the upstream reads until
    // the blank line of the CONNECT request.
    ScriptedUpstream upstream(c.replies, 1000);
    Relay relay(CTwoEndTCPSession::kConnectHTTP, upstream.Port());
    X1Socket connection;
    connection.Create(X1Socket::kStream);
    // Names the failing case by its first reply piece.
    SCOPED_TRACE(c.replies.front());
    try {
      relay.ConnectServer(connection, "example.test", 443);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(Drain(connection), "DATA");
    } catch (const X1SocketException& e) {
      EXPECT_FALSE(c.accepted) << e.message;
      EXPECT_EQ(e.message, "SSLTunnelling connect to example.test:443 failed - bad response from HTTP server");
    }
    // Accepted or refused, the request is the same one-line HTTP/1.0 CONNECT with the host and
    // port, ended by a blank line.
    EXPECT_EQ(upstream.Request(), "CONNECT example.test:443 HTTP/1.0\r\n\r\n");
  }
}

// With kConnectNone the call returns without opening the socket. With kConnectDirect, port 70000
// lies beyond the 16-bit port range and must throw.
TEST(ConnectServer, MethodThreeOpensNothingAndBadPortIsRefused) {
  Relay none(CTwoEndTCPSession::kConnectNone, 1);
  X1Socket connection;
  connection.Create(X1Socket::kStream);
  none.ConnectServer(connection, "127.0.0.1", 1);
  EXPECT_FALSE(connection.IsConnected());

  Relay direct(CTwoEndTCPSession::kConnectDirect, 0);
  EXPECT_THROW(direct.ConnectServer(connection, "127.0.0.1", 70000), X1SocketException);
}

TEST(ConnectServer, LoopbackDestinationsAreForLoopbackClientsOnly) {
  // Mended: a client on the network could reach what listens on the engine's
  // loopback (the remote control service without a password) through any
  // gateway.
  SilentListener listener;
  // One listener serves every case: the allowed ones connect to it, and each refusal must name
  // this port in its message.
  const uint16_t port = listener.Port();
  struct Case {
    uint32_t method;
    std::string client;
    bool administrator;
    std::string target;
    bool refused;
  } cases[] = {
      {CTwoEndTCPSession::kConnectDirect, "192.0.2.7", false, "127.0.0.1", true},
      {CTwoEndTCPSession::kConnectDirect, "192.0.2.7", false, "127.1.2.3", true},
      {CTwoEndTCPSession::kConnectDirect, "192.0.2.7", false, "localhost", true},
      {CTwoEndTCPSession::kConnectDirect, "192.0.2.7", false, "0.0.0.0", true},
      {CTwoEndTCPSession::kConnectDirect, "", false, "127.0.0.1", true},
      {CTwoEndTCPSession::kConnectDirect, "127.0.0.5", false, "127.0.0.1", false},
      {CTwoEndTCPSession::kConnectDirect, "192.0.2.7", true, "127.0.0.1", false},
      // An upstream proxy on this machine reaches the same loopback.
      {CTwoEndTCPSession::kConnectSOCKS4, "192.0.2.7", false, "127.0.0.1", true},
      {CTwoEndTCPSession::kConnectHTTP, "192.0.2.7", false, "localhost", true},
      {CTwoEndTCPSession::kConnectSameProtocol, "192.0.2.7", false, "127.0.0.1", true},
      {CTwoEndTCPSession::kConnectSameProtocol, "127.0.0.1", false, "127.0.0.1", false},
  };
  // The client address and administrator flag are set after construction, replacing the loopback
  // client that Relay sets. A loopback target is allowed only for a loopback client or an
  // administrator destination; an empty client address is refused as well. The same rule holds
  // when the target goes through a SOCKS4, HTTP or same-protocol upstream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " " + c.target + " method " + std::to_string(c.method));
    Relay relay(c.method, port);
    relay.m_clientAddress = c.client;
    relay.m_administratorDestination = c.administrator;
    X1Socket connection;
    connection.Create(X1Socket::kStream);
    try {
      relay.ConnectServer(connection, c.target, port);
      EXPECT_FALSE(c.refused);
      EXPECT_TRUE(connection.IsConnected());
    } catch (const X1SocketException& e) {
      EXPECT_TRUE(c.refused) << e.message;
      EXPECT_EQ(e.code, 0);
      // A refusal carries code 0 and names the target and port exactly as given, so "localhost"
      // stays unresolved in the text.
      EXPECT_EQ(e.message, "Connection to " + c.target + ":" + std::to_string(port) +
                               " refused - loopback destinations are open to local clients only");
    }
  }
}

// Only the first %s becomes the host and only the first %u becomes the port, in whichever order
// they appear. Later ones, %n and a lone trailing % are copied as they stand, and text inserted
// for the host is not expanded again.
TEST(FormatHostPortText, FillsOnlyTheFirstHostAndPort) {
  EXPECT_EQ(FormatHostPortText("to %s:%u failed", "h", 23), "to h:23 failed");
  EXPECT_EQ(FormatHostPortText("%s %s %n %u %u", "a%u", 7), "a%u %s %n 7 %u");
  EXPECT_EQ(FormatHostPortText("plain", "h", 1), "plain");
  // A port placed before the host is filled all the same.
  EXPECT_EQ(FormatHostPortText("port %u of %s refused", "h", 25), "port 25 of h refused");
  EXPECT_EQ(FormatHostPortText("%u%s%u", "%s", 9), "9%s%u");
  EXPECT_EQ(FormatHostPortText("100%", "h", 1), "100%");
}

}  // namespace
