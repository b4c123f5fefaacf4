// The WWW session on a real loopback connection with a scripted engine: the
// access check per request (what request criteria see, the refusal page),
// and the service's settings reaching the session.
#include "webproxy/CWWWSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SettingsFixture.h"
#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "logging/CLogManager.h"
#include "webproxy/CWWWService.h"

namespace {

// An engine that numbers sessions, records events and ends, and answers the
// per-request access check as told, noting what a request criterion would
// read at that moment.
class ScriptedEngine : public CEngineLink {
 public:
  // Set installs this object as the engine link, so sessions started during its life call into it.
  explicit ScriptedEngine(bool allowRequests) : m_allowRequests(allowRequests) { CEngineLink::Set(this); }
  // A session's thread may still be in TerminateSession (or after it) when
  // the test has seen its end: the engine goes only once every session has.
  ~ScriptedEngine() override {
    CSession::WaitForNoSessions(std::chrono::seconds(10));
    CEngineLink::Set(nullptr);
  }

  bool RegisterSession(CSession& session) override {
    // Every session gets the number 7, which the recorded event carries after the client address.
    session.m_sessionNumber = 7;
    return true;
  }
  void TerminateSession(CSession& session, uint32_t code) override {
    {
      std::lock_guard lock(m_mutex);
      // The code is stored under the lock before waiters are woken, so WaitEnded's predicate sees
      // it.
      m_exitCodes.push_back(code);
    }
    m_changed.notify_all();
    session.Exit(code);
  }
  bool IsAllowed(const CRight* /*right*/, CSession& session, uint32_t purpose) override {
    // Only purpose 0, the per-request check, is scripted; every other check passes.
    if (purpose != 0) return true;
    std::lock_guard lock(m_mutex);
    // The values are read at the moment of the check. In the refusal test, 12 to 17 give scheme,
    // method, path, host:port/path, body and query, and slot 18 holds the User-Agent header.
    for (uint32_t code = 12; code <= 17; ++code) {
      CPVDataObject value;
      session.GetActivityValue(code, value);
      m_values[code] = value.m_text;
    }
    CPVDataObject header;
    session.GetRequestValue("user-agent", header);
    m_values[18] = header.m_text;
    return m_allowRequests;
  }
  CLogManager& GetLogManager() override { return m_logManager; }
  void WriteAuditLine(const std::string&, uint32_t, const std::string&) override {}
  void SendEvent(uint32_t code, const std::string& first, const std::string& second,
                 const std::string& third) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::to_string(code) + "|" + first + "|" + second + "|" + third);
  }
  bool UserHasPassword(const std::string&) override { return false; }

  // Returns true once any exit code is recorded and false on timeout. The predicate also covers
  // spurious wakeups.
  bool WaitEnded(std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return !m_exitCodes.empty(); });
  }

  // Guards the three containers below, which the session thread writes and the test reads.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint32_t> m_exitCodes;
  std::vector<std::string> m_events;
  std::map<uint32_t, std::string> m_values;

 private:
  bool m_allowRequests;
  CLogManager m_logManager;
};

// A connected pair on loopback: the test's end and the accepted handle that
// the session takes over.
struct Connection {
  Connection() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero so the system picks one, and getsockname reads it back for connect.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 1);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // With a backlog of 1, the connect completes before accept takes it.
    accepted = accept(listener, nullptr, nullptr);
    close(listener);
  }
  // Only the test's end is closed here.
  ~Connection() { close(client); }

  // Everything the session sends until it closes, within the deadline.
  std::string ReadAll(std::chrono::seconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      // Polling in 100 ms slices lets the loop recheck the deadline. recv returning 0 at close, or
      // failing, ends the read.
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  int client = -1;
  int accepted = -1;
};

TEST(CWWWSessionTest, RefusedRequestGetsTheAccessPageAfterCriteriaSawIt) {
  ScriptedEngine engine(false);
  Connection connection;
  auto session = std::make_unique<CWWWSession>(static_cast<uint32_t>(connection.accepted));
  CTCPSession::StartSession(std::move(session));
  // The 3-byte body matches Content-Length, so the criteria see "x=1" as value 16.
  const std::string request =
      "POST http://127.0.0.1:9/form?a=1 HTTP/1.0\r\nUser-Agent: tester\r\nContent-Length: 3\r\n\r\nx=1";
  ASSERT_EQ(send(connection.client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  EXPECT_EQ(connection.ReadAll(std::chrono::seconds(10)),
            "HTTP/1.0 403 Access Denied\r\n\r\n<HTML><HEAD><TITLE>Access Denied</TITLE></HEAD>\r\n"
            "<BODY><H1>Access Denied</H1><P><P>You do not have sufficient rights for access to this resource\r\n"
            "</BODY></HTML>\r\n");
  ASSERT_TRUE(engine.WaitEnded(std::chrono::seconds(10)));
  std::lock_guard lock(engine.m_mutex);
  // A refused request ends the session with code 1.
  EXPECT_EQ(engine.m_exitCodes, std::vector<uint32_t>{1});
  const std::map<uint32_t, std::string> expected = {
      {12, "HTTP"}, {13, "POST"}, {14, "/form"}, {15, "127.0.0.1:9/form"}, {16, "x=1"}, {17, "a=1"}, {18, "tester"}};
  EXPECT_EQ(engine.m_values, expected);
  ASSERT_EQ(engine.m_events.size(), 2u);
  // The second event is code 75 with the client address, session number and target; the target has
  // no query.
  EXPECT_EQ(engine.m_events[1], "75|127.0.0.1|7|http://127.0.0.1:9/form");
}

TEST(CWWWSessionTest, SecondRequestOnTheConnectionIsNotAnswered) {
  ScriptedEngine engine(true);
  Connection connection;
  auto session = std::make_unique<CWWWSession>(static_cast<uint32_t>(connection.accepted));
  // Action 2 applies because "/" is an origin-form request.
  session->m_nonProxyRequestAction = 2;
  session->m_redirectURL = "http://portal.test/";
  CTCPSession::StartSession(std::move(session));
  const std::string twice = "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(connection.client, twice.data(), twice.size(), 0), static_cast<ssize_t>(twice.size()));
  // Two requests arrive in one send, but only one redirect comes back before the close.
  EXPECT_EQ(connection.ReadAll(std::chrono::seconds(10)), "HTTP/1.0 302 Found\r\nLocation: http://portal.test/\r\n\r\n");
  ASSERT_TRUE(engine.WaitEnded(std::chrono::seconds(10)));
  std::lock_guard lock(engine.m_mutex);
  // A redirected request ends the session with code 0.
  EXPECT_EQ(engine.m_exitCodes, std::vector<uint32_t>{0});
}

using CWWWServiceTest = SettingsFixture;

TEST_F(CWWWServiceTest, SettingsPersistAndReachTheSession) {
  CWWWService service;
  EXPECT_EQ(service.GetName(), "WWW Proxy server");
  EXPECT_EQ(service.GetDescription(), "WWW Proxy server");
  EXPECT_EQ(service.m_portNumber, 80u);
  service.m_nonProxyRequestAction = 3;
  service.m_cacheNonProxyRequests = 1;
  service.m_prependResource = 1;
  service.m_prependInfo = "site";
  service.m_redirectURL = "http://r/";
  service.m_serverRoot = "/srv/www";
  // The doubled backslash is a single separator in the settings path.
  service.SaveSettings("Services\\WWW");

  CWWWService loaded;
  loaded.LoadSettings("Services\\WWW");
  // The default of 9 shows that the stored 1 was read, not the fallback.
  EXPECT_EQ(ReadNumber("Services\\WWW", "PrependResource", 9), 1u);
  EXPECT_EQ(loaded.m_nonProxyRequestAction, 3u);
  EXPECT_EQ(loaded.m_cacheNonProxyRequests, 1u);
  EXPECT_EQ(loaded.m_prependInfo, "site");
  EXPECT_EQ(loaded.m_redirectURL, "http://r/");
  EXPECT_EQ(loaded.m_serverRoot, "/srv/www");

  CWWWSession session;
  // SetNonProxyRequest copies the service's fields, and the stored 1 values become true flags.
  session.SetNonProxyRequest(loaded);
  EXPECT_EQ(session.m_nonProxyRequestAction, 3u);
  EXPECT_TRUE(session.m_cacheNonProxyRequests);
  EXPECT_TRUE(session.m_prependResource);
  EXPECT_EQ(session.m_prependInfo, "site");
  EXPECT_EQ(session.m_redirectURL, "http://r/");
  EXPECT_EQ(session.m_serverRoot, "/srv/www");
  EXPECT_EQ(session.GetDescription(), "http://");
}

}  // namespace
