// The streaming sessions on real loopback connections with a scripted engine:
// what they announce, what a request criterion reads at the access check, and
// how a refused dial reaches the player.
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

#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "logging/CLogManager.h"
#include "streaming/CRealAudioSession.h"
#include "streaming/CVDOLiveSession.h"

namespace {

// An engine that numbers sessions, records events, dials and ends, answers
// the request's access check as told, and notes what request criteria would
// read at that moment.
class ScriptedEngine : public CEngineLink {
 public:
  // Construction registers this object as the engine link, so sessions started in the test call
  // back into it.
  ScriptedEngine(bool allowRequests, std::string dialFailure)
      : m_allowRequests(allowRequests), m_dialFailure(std::move(dialFailure)) {
    CEngineLink::Set(this);
  }
  // A session's thread may still be in TerminateSession (or after it) when
  // the test has seen its end: the engine goes only once every session has.
  ~ScriptedEngine() override {
    CSession::WaitForNoSessions(std::chrono::seconds(10));
    CEngineLink::Set(nullptr);
  }

  bool RegisterSession(CSession& session) override {
    // Every session gets number 7, which is why each expected event carries 7 as its third field.
    session.m_sessionNumber = 7;
    return true;
  }
  // Records the exit code under the mutex and wakes WaitEnded before handing over to the session's
  // own Exit.
  void TerminateSession(CSession& session, uint32_t code) override {
    {
      std::lock_guard lock(m_mutex);
      m_exitCodes.push_back(code);
    }
    m_changed.notify_all();
    session.Exit(code);
  }
  bool IsAllowed(const CRight* /*right*/, CSession& session, uint32_t purpose) override {
    // Only purpose 0 is treated as the request's check; any other check passes without recording
    // anything.
    if (purpose != 0) return true;
    std::lock_guard lock(m_mutex);
    // Activity values 2, 3 and 21 are sampled at the moment of the check. The tests expect them to
    // hold the target host, its port and the file name. Text values are kept as they are, and
    // others as their unsigned number.
    for (uint32_t code : {2u, 3u, 21u}) {
      CPVDataObject value;
      session.GetActivityValue(code, value);
      m_values[code] = value.m_type == CPVDataObject::kText ? value.m_text : std::to_string(value.m_unsigned);
    }
    return m_allowRequests;
  }
  CLogManager& GetLogManager() override { return m_logManager; }
  void WriteAuditLine(const std::string&, uint32_t, const std::string&) override {}
  void SendEvent(uint32_t code, const std::string& first, const std::string& second,
                 const std::string& third) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::to_string(code) + "|" + first + "|" + second + "|" + third);
  }
  // Counts each dial. A non-empty failure text makes the dial throw a socket exception carrying
  // that text, and the player's reply is built from it.
  void EnsureConnected(CSession& /*session*/) override {
    {
      std::lock_guard lock(m_mutex);
      ++m_dials;
    }
    // The exception is thrown after the count is taken, so a refused dial still counts as one
    // dial.
    if (!m_dialFailure.empty()) throw X1SocketException(0, m_dialFailure);
  }
  bool UserHasPassword(const std::string&) override { return false; }

  // Waits until at least one exit code has been recorded. The predicate keeps a wakeup that comes
  // before TerminateSession from ending the wait.
  bool WaitEnded(std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return !m_exitCodes.empty(); });
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint32_t> m_exitCodes;
  std::vector<std::string> m_events;
  std::map<uint32_t, std::string> m_values;
  int m_dials = 0;

 private:
  bool m_allowRequests;
  std::string m_dialFailure;
  CLogManager m_logManager;
};

// Binds to port 0 on loopback so the system picks a free port, then reads that port back with
// getsockname.
int Listener(uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 4);
  port = ntohs(address.sin_port);
  return listener;
}

// A zero timeout makes this a snapshot: readable means a connection is already waiting to be
// accepted.
bool HasPendingConnection(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// A player's connection and the accepted handle that the session takes over,
// and a server that the session may connect to.
struct Loopback {
  // The first listener lives only until accept. The player's connect completes against its
  // backlog, accept gives the handle the session will use, and the listener is then closed. The
  // server listener stays open so that a session's outbound connect can be seen with
  // HasPendingConnection.
  Loopback() {
    uint16_t port = 0;
    const int listener = Listener(port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    player = socket(AF_INET, SOCK_STREAM, 0);
    connect(player, reinterpret_cast<sockaddr*>(&address), sizeof address);
    accepted = accept(listener, nullptr, nullptr);
    close(listener);
    server = Listener(serverPort);
  }
  ~Loopback() {
    close(player);
    close(server);
  }

  void Send(const std::string& bytes) const {
    ASSERT_EQ(send(player, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  // Everything the session sends until it closes, within the deadline.
  std::string ReadAll(std::chrono::seconds timeout) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{player, POLLIN, 0};
      // Polling in 100 ms steps lets the deadline be checked again. When recv returns 0 the
      // session has closed its end, and reading stops.
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(player, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  int player = -1;
  int accepted = -1;
  int server = -1;
  uint16_t serverPort = 0;
};

// Big-endian encodings of the low 16 and 32 bits, the byte order both message kinds use in these
// tests.
std::string Number16(uint32_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }
std::string Number32(uint32_t value) { return Number16(value >> 16) + Number16(value & 0xFFFF); }
// Frames a control message whose length counts the type byte plus the payload.
std::string RealAudio(uint8_t type, const std::string& payload) {
  return Number16(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(type) + payload;
}

TEST(RealAudioSessionTest, RefusedDialReachesThePlayerCutToTheReply) {
  const std::string failure(400, 'd');
  ScriptedEngine engine(true, failure);
  Loopback loopback;
  CTCPSession::StartSession(std::make_unique<CRealAudioSession>(static_cast<uint32_t>(loopback.accepted)));
  // Sends a hello, the host, the test server's port and then a connect. The connect leads to the
  // dial, which throws the 400-byte failure text.
  loopback.Send(RealAudio(1, "\x01") + RealAudio(2, "127.0.0.1") + RealAudio(3, Number16(loopback.serverPort)) +
                RealAudio(0, ""));

  // The expected bytes are the fixed hello answer, then a failure reply with code 1 whose text is
  // cut to 252 bytes, so the reply totals 256 bytes.
  const std::string reply = std::string("\x02\x00\x01\x01", 4) + std::string("\x00\xFE\x06\x01", 4) +
                            failure.substr(0, 252);
  EXPECT_EQ(loopback.ReadAll(std::chrono::seconds(10)), reply);
  ASSERT_TRUE(engine.WaitEnded(std::chrono::seconds(10)));
  // The dial comes before the connect: the server never saw one.
  EXPECT_FALSE(HasPendingConnection(loopback.server));
  std::lock_guard lock(engine.m_mutex);
  // Exit code 1 is the only one recorded.
  EXPECT_EQ(engine.m_exitCodes, std::vector<uint32_t>{1});
  EXPECT_EQ(engine.m_dials, 1);
  // The first event has an empty description after the prefix, and the second names the host. Both
  // carry the player's address and session number 7.
  const std::vector<std::string> events = {"74|127.0.0.1|7|RealAudio: ", "75|127.0.0.1|7|RealAudio: 127.0.0.1"};
  EXPECT_EQ(engine.m_events, events);
}

TEST(VDOLiveSessionTest, RequestCriteriaSeeTheFileAtTheAccessCheck) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    ScriptedEngine engine(allowed, "");
    Loopback loopback;
    CTCPSession::StartSession(std::make_unique<CVDOLiveSession>(static_cast<uint32_t>(loopback.accepted)));
    // The body is the server port, a length-prefixed host padded to a multiple of four bytes (9
    // plus 3 zeros), and a length-prefixed file.
    const std::string body = Number32(loopback.serverPort) + Number32(9) + "127.0.0.1" + std::string(3, '\0') +
                             Number32(4) + "clip";
    // The length counts the four type bytes plus the body. Type 32 marks the target message.
    loopback.Send(Number32(static_cast<uint32_t>(body.size() + 4)) + Number32(32) + body);

    const std::string description = "VDOLive://127.0.0.1:" + std::to_string(loopback.serverPort) + "/clip";
    if (allowed) {
      // Connected: the server has the connection, and the player closing ends it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Waits for the session's outbound connect to reach the test server before the player hangs
      // up.
      while (!HasPendingConnection(loopback.server) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{loopback.server, POLLIN, 0};
        poll(&p, 1, 100);
      }
      ASSERT_TRUE(HasPendingConnection(loopback.server));
      // Shutting down the player's side is what ends the session in the allowed case.
      shutdown(loopback.player, SHUT_RDWR);
    } else {
      // Refused: nothing reaches the player, no dial, no connection.
      EXPECT_EQ(loopback.ReadAll(std::chrono::seconds(10)), "");
    }
    ASSERT_TRUE(engine.WaitEnded(std::chrono::seconds(10)));
    std::lock_guard lock(engine.m_mutex);
    EXPECT_EQ(engine.m_exitCodes, std::vector<uint32_t>{1});
    // Both outcomes expect the same values, so the criteria are filled before the decision and do
    // not depend on it.
    const std::map<uint32_t, std::string> values = {
        {2, "127.0.0.1"}, {3, std::to_string(loopback.serverPort)}, {21, "clip"}};
    EXPECT_EQ(engine.m_values, values);
    // A dial happens only after a positive check.
    EXPECT_EQ(engine.m_dials, allowed ? 1 : 0);
    std::vector<std::string> events = {"74|127.0.0.1|7|VDOLive: "};
    if (allowed) events.push_back("75|127.0.0.1|7|" + description);
    EXPECT_EQ(engine.m_events, events);
  }
}

}  // namespace
