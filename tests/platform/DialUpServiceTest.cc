// The dial-up service against a stand-in for the PPP daemon: the command line
// and the account file it is given, connections found through pid files,
// progress, failures, hanging up, and pid files that do not belong to a link.
#include "platform/DialUpService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "dialup/StandInDaemon.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadMessage.h"

extern char** environ;

namespace {

using platform::DialUpService;

// The text as the stand-in's JSON record writes it.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class DialUpServiceTest : public testing::Test {
 protected:
  std::unique_ptr<DialUpService> Load() {
    return DialUpService::Load({m_daemon.Command(), m_daemon.Peers(), m_daemon.Run()});
  }
  // Waits until the connection of `handle` has gone.
  static bool Gone(DialUpService& service, DialUpService::Handle handle) {
    return WaitUntil([&] {
      DialUpService::ConnectStatus status;
      return service.GetConnectStatus(handle, status) == DialUpService::kErrorInvalidHandle;
    });
  }

  StandInDaemon m_daemon;
};

TEST_F(DialUpServiceTest, UnavailableWithoutTheCommand) {
  EXPECT_EQ(DialUpService::Load({"/nonexistent/pppd", m_daemon.Peers(), m_daemon.Run()}), nullptr);
  EXPECT_EQ(DialUpService::Load({"no-such-dialup-command", m_daemon.Peers(), m_daemon.Run()}), nullptr);
  // A file that cannot be run is no command either.
  EXPECT_EQ(DialUpService::Load({m_daemon.Peers(), m_daemon.Peers(), m_daemon.Run()}), nullptr);
  EXPECT_NE(Load(), nullptr);
}

TEST_F(DialUpServiceTest, EntriesAreThePeersFiles) {
  m_daemon.AddEntry("work");
  m_daemon.AddEntry("isp");
  m_daemon.AddEntry(".hidden");
  m_daemon.AddEntry("isp~");
  std::filesystem::create_directory(std::filesystem::path(m_daemon.Peers()) / "subdir");
  EXPECT_EQ(Load()->EnumEntries(), (std::vector<std::string>{"isp", "work"}));
}

TEST_F(DialUpServiceTest, DialPassesTheAccountInAPrivateFileOnly) {
  m_daemon.AddEntry("isp");
  auto service = Load();
  DialUpService::Handle handle = 0;
  ASSERT_EQ(service->Dial({"isp", "alice", "Tr0ub4dor&3", "*"}, nullptr, handle), 0u);
  EXPECT_NE(handle, 0u);

  const std::vector<std::string> calls = m_daemon.Calls("isp");
  ASSERT_EQ(calls.size(), 1u);
  const std::string& call = calls[0];
  // The exact command line; nothing of the password on it or in the
  // environment; the account file was private and is gone.
  EXPECT_NE(call.find("\"argv\": [\"call\", \"isp\", \"updetach\", \"linkname\", \"isp\", \"file\", \"/"),
            std::string::npos)
      << call;
  EXPECT_EQ(call.substr(0, call.find("\"options_mode\"")).find("Tr0ub4dor"), std::string::npos) << call;
  EXPECT_NE(call.find("\"options_mode\": 384"), std::string::npos) << call;
  EXPECT_NE(call.find(Json("user \"alice\"\npassword \"Tr0ub4dor&3\"\n")), std::string::npos) << call;
  const size_t fileAt = call.find("\"file\", \"") + 9;
  EXPECT_FALSE(std::filesystem::exists(call.substr(fileAt, call.find('"', fileAt) - fileAt)));

  // The link: found by its pid file, up, with the interface's address.
  const auto connection = service->FindConnection("isp");
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->handle, static_cast<DialUpService::Handle>(m_daemon.DaemonPid("isp")));
  ASSERT_EQ(service->EnumConnections().size(), 1u);
  EXPECT_FALSE(service->FindConnection("ISP").has_value());
  DialUpService::ConnectStatus status;
  ASSERT_EQ(service->GetConnectStatus(connection->handle, status), 0u);
  EXPECT_EQ(status.state, DialUpService::kConnected);
  EXPECT_EQ(status.deviceName, "lo");
  std::string address;
  ASSERT_EQ(service->GetProjection(connection->handle, address), 0u);
  EXPECT_EQ(address, "127.0.0.1");

  EXPECT_EQ(service->HangUp(connection->handle), 0u);
  EXPECT_TRUE(Gone(*service, connection->handle));
  EXPECT_FALSE(service->FindConnection("isp").has_value());
  EXPECT_FALSE(m_daemon.PidFileExists("isp"));
}

TEST_F(DialUpServiceTest, DomainGoesBeforeTheNameAndEmptyPartsAreLeftOut) {
  m_daemon.AddEntry("isp");
  auto service = Load();
  DialUpService::Handle handle = 0;
  // Quotes keep blanks and '#' inside the word; the two characters the
  // quoting gives a meaning are escaped.
  ASSERT_EQ(service->Dial({"isp", "bob", "p\"w\\x #1", "CORP"}, nullptr, handle), 0u);
  ASSERT_EQ(service->Dial({"isp", "", "", ""}, nullptr, handle), 0u);
  const auto calls = m_daemon.Calls("isp");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find(Json("user \"CORP\\\\bob\"\npassword \"p\\\"w\\\\x #1\"\n")), std::string::npos)
      << calls[0];
  EXPECT_NE(calls[1].find("\"options\": \"\""), std::string::npos) << calls[1];
}

TEST_F(DialUpServiceTest, RefusedBeforeTheDaemonRuns) {
  m_daemon.AddEntry("isp");
  auto service = Load();
  struct Case {
    DialUpService::DialParams params;
    uint32_t error;
  };
  const Case cases[] = {
      {{"missing", "u", "p", ""}, DialUpService::kErrorEntryNotFound},
      {{"../peers/isp", "u", "p", ""}, DialUpService::kErrorEntryNotFound},
      {{"", "u", "p", ""}, DialUpService::kErrorEntryNotFound},
      // A line break would start an option of its own in the account file.
      {{"isp", "u", "p\nconnect /bin/sh", ""}, DialUpService::kErrorBadAccount},
      {{"isp", "u\r", "p", ""}, DialUpService::kErrorBadAccount},
  };
  for (const Case& c : cases) {
    DialUpService::Handle handle = 0;
    EXPECT_EQ(service->Dial(c.params, nullptr, handle), c.error) << c.params.entryName;
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_TRUE(m_daemon.Calls("isp").empty());
}

TEST_F(DialUpServiceTest, FailedDialGivesTheDaemonsExitStatus) {
  m_daemon.AddEntry("isp", "# delay 0.05\n# exit 8\n");
  auto service = Load();
  DialUpService::Handle handle = 0;
  const uint32_t error = service->Dial({"isp", "u", "p", ""}, nullptr, handle);
  EXPECT_EQ(error, DialUpService::kErrorDaemonExit + 8);
  EXPECT_EQ(DialUpService::GetErrorString(error), "The connect script failed");
  EXPECT_EQ(DialUpService::GetErrorString(DialUpService::kErrorDaemonExit + 99),
            "The dial failed (the dial-up daemon ended with status 99)");
  EXPECT_FALSE(service->FindConnection("isp").has_value());
  DialUpService::ConnectStatus status;
  EXPECT_EQ(service->GetConnectStatus(handle, status), DialUpService::kErrorInvalidHandle);
}

// Progress and the outcome of a dial arrive as messages on the caller's queue.
class ProgressTest : public DialUpServiceTest {
 protected:
  void SetUp() override { m_queue = platform::MessageQueue::Current(); }
  // The states up to the last message, and the last message's error.
  std::pair<std::vector<uint32_t>, uint32_t> Follow(uint64_t cookie) {
    std::vector<uint32_t> states;
    platform::Message message;
    while (m_queue->Get(message, platform::MessageQueue::Clock::now() + std::chrono::seconds(20))) {
      EXPECT_EQ(message.code, kProgress);
      EXPECT_EQ(message.wParam, cookie);
      const auto state = static_cast<uint32_t>(message.lParam);
      const auto error = static_cast<uint32_t>(message.lParam >> 32);
      states.push_back(state);
      if (error != 0 || state == DialUpService::kConnected) return {states, error};
    }
    ADD_FAILURE() << "the dial never ended";
    return {states, 0};
  }

  static constexpr uint32_t kProgress = 0x7001;
  std::shared_ptr<platform::MessageQueue> m_queue;
};

TEST_F(ProgressTest, DialReportsEachStepThenConnected) {
  m_daemon.AddEntry("isp");
  auto service = Load();
  DialUpService::Handle handle = 0;
  const DialUpService::Notify notify{platform::GetCurrentThreadId(), kProgress, 42};
  ASSERT_EQ(service->Dial({"isp", "u", "p", ""}, &notify, handle), 0u);
  const auto [states, error] = Follow(42);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(states, (std::vector<uint32_t>{DialUpService::kOpenPort, DialUpService::kConnectDevice,
                                           DialUpService::kDeviceConnected, DialUpService::kAllDevicesConnected,
                                           DialUpService::kAuthenticate, DialUpService::kConnected}));
  EXPECT_TRUE(service->FindConnection("isp").has_value());
}

TEST_F(ProgressTest, HangingUpADialInProgressEndsIt) {
  m_daemon.AddEntry("isp", "# delay 60\n");
  auto service = Load();
  DialUpService::Handle handle = 0;
  const DialUpService::Notify notify{platform::GetCurrentThreadId(), kProgress, 7};
  ASSERT_EQ(service->Dial({"isp", "u", "p", ""}, &notify, handle), 0u);
  ASSERT_TRUE(WaitUntil([&] { return m_daemon.Calls("isp").size() == 1; }));
  DialUpService::ConnectStatus status;
  ASSERT_EQ(service->GetConnectStatus(handle, status), 0u);
  EXPECT_NE(status.state, DialUpService::kConnected);
  EXPECT_EQ(service->HangUp(handle), 0u);
  EXPECT_EQ(Follow(7).second, DialUpService::kErrorDaemonExit + 5);
  EXPECT_TRUE(Gone(*service, handle));
}

TEST_F(DialUpServiceTest, ClosingTheServiceEndsADialInProgress) {
  m_daemon.AddEntry("isp", "# delay 60\n");
  auto service = Load();
  DialUpService::Handle handle = 0;
  const DialUpService::Notify notify{platform::GetCurrentThreadId(), 0x7001, 1};
  ASSERT_EQ(service->Dial({"isp", "u", "p", ""}, &notify, handle), 0u);
  ASSERT_TRUE(WaitUntil([&] { return m_daemon.Calls("isp").size() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_NE(kill(static_cast<pid_t>(handle), 0), 0);
}

// A pid file left behind by a daemon that was killed: the process id now
// belongs to something else, which must never be taken for the link or
// signalled.
TEST_F(DialUpServiceTest, PidFileOfAnotherProcessIsNoConnection) {
  m_daemon.AddEntry("isp");
  auto service = Load();
  pid_t other = 0;
  char sleepCommand[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleepCommand, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  std::ofstream(std::filesystem::path(m_daemon.Run()) / "ppp-isp.pid") << other << "\nlo\n";
  EXPECT_FALSE(service->FindConnection("isp").has_value());
  EXPECT_TRUE(service->EnumConnections().empty());
  DialUpService::ConnectStatus status;
  EXPECT_EQ(service->GetConnectStatus(static_cast<DialUpService::Handle>(other), status),
            DialUpService::kErrorInvalidHandle);
  service->HangUp(static_cast<DialUpService::Handle>(other));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the unrelated process was signalled";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  // Pid files that could name a process group are never read as a link.
  for (const char* text : {"0\n", "1\n", "-1\n", "junk\n"}) {
    std::ofstream(std::filesystem::path(m_daemon.Run()) / "ppp-isp.pid") << text;
    EXPECT_FALSE(service->FindConnection("isp").has_value()) << text;
  }
}

}  // namespace
