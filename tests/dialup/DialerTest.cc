// The dialer and its profiles over the PPP daemon's stand-in: dial on demand
// and when it must not happen, failures and the texts sessions get, progress
// events, sessions that meet a dial in progress, the idle hang-up with an
// injected clock, the console's requests, stopping, and the stored form.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "access/CRecipient.h"
#include "access/CUser.h"
#include "dialup/CDialer.h"
#include "dialup/StandInDaemon.h"
#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "framework/CServiceManager.h"
#include "framework/CSession.h"
#include "framework/CTwoEndTCPSession.h"
#include "logging/CLogManager.h"
#include "net/X1SocketException.h"
#include "platform/Clock.h"
#include "tests/access/AccessTestSupport.h"

namespace {

// What the dialer asks of the engine: events are recorded, the link's use is
// answered as the test says.
class FakeEngine : public CEngineLink {
 public:
  FakeEngine() { Set(this); }
  ~FakeEngine() override { Set(nullptr); }

  bool RegisterSession(CSession&) override { return true; }
  void TerminateSession(CSession&, uint32_t) override {}
  bool IsAllowed(const CRight*, CSession&, uint32_t) override { return true; }
  CLogManager& GetLogManager() override { return m_logManager; }
  void WriteAuditLine(const std::string&, uint32_t, const std::string&) override {}
  void SendEvent(uint32_t code, const std::string& first, const std::string& second,
                 const std::string& third) override {
    std::lock_guard lock(m_mutex);
    if (code == 63) m_events.push_back(first + "|" + second + "|" + third);
  }
  bool UserHasPassword(const std::string&) override { return false; }
  CServiceManager* GetServiceManager() override { return &m_services; }
  bool IsLocalAddressInUse(const std::string& address) override {
    std::lock_guard lock(m_mutex);
    m_askedAddresses.push_back(address);
    return m_busy;
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  bool HasEvent(const std::string& event) {
    const auto events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  void SetBusy(bool busy) {
    std::lock_guard lock(m_mutex);
    m_busy = busy;
  }

  std::mutex m_mutex;
  std::vector<std::string> m_events;
  std::vector<std::string> m_askedAddresses;
  bool m_busy = false;
  CServiceManager m_services;
  CLogManager m_logManager;
};

// A session of the user Guest on its way to `host`.
class TestSession : public CSession {
 public:
  explicit TestSession(std::string host) : m_host(std::move(host)) {
    m_clientAddress = "127.0.0.1";
    m_userName = "Guest";
  }
  void GetActivityValue(uint32_t code, CPVDataObject& value) override {
    if (code == 2) {
      value.SetText(m_host);
    } else {
      CSession::GetActivityValue(code, value);
    }
  }

 private:
  std::string m_host;
};

class DialerTest : public TestStore {
 protected:
  void SetUp() override {
    TestStore::SetUp();
    m_access.database.EnsureDefaults();
    m_dialer = std::make_unique<CDialer>();
    m_dialer->SetServiceSettings({m_daemon.Command(), m_daemon.Peers(), m_daemon.Run()});
  }
  void TearDown() override {
    m_dialer->Stop();
    m_dialer.reset();
    platform::SetClockForTesting({});
    TestStore::TearDown();
  }

  void Start() {
    ASSERT_TRUE(m_dialer->Start());
    ASSERT_TRUE(WaitUntil([&] { return m_dialer->IsRasAvailable(); }));
  }

  // A profile of entry `entry` that everyone may use.
  std::shared_ptr<CDialerProfile> AddProfile(const std::string& name, const std::string& entry, int32_t retries = 1) {
    auto profile = std::make_shared<CDialerProfile>();
    profile->Name = name;
    profile->ProfileName = entry;
    profile->Username = "alice";
    profile->Password = "pw";
    profile->Retries = retries;
    profile->AccessRight.AddRecipient(std::make_unique<CRecipient>());
    m_dialer->AddProfile(profile);
    return profile;
  }

  // Changes settings of a profile the dialer thread may be reading.
  template <class Change>
  static void Under(CDialerProfile& profile, Change change) {
    profile.Lock(CLockableObject::kExclusive, platform::kInfinite);
    change();
    profile.Unlock(CLockableObject::kExclusive);
  }

  // The text of the failure EnsureConnected raises, or empty when it let the
  // session go ahead.
  std::string Ensure(const std::string& host) {
    TestSession session(host);
    try {
      m_dialer->EnsureConnected(session);
    } catch (const X1SocketException& e) {
      return e.message;
    }
    return {};
  }

  StandInDaemon m_daemon;
  TestAccessLink m_access;
  FakeEngine m_engine;
  std::unique_ptr<CDialer> m_dialer;
};

constexpr const char* kFailed = "Portava Dialer failed connection";
constexpr const char* kNoAccess =
    "You do not have any access to any active dialers. Contact your system administrator";

TEST_F(DialerTest, WithoutTheDaemonSessionsGoAheadAndNothingDials) {
  m_dialer->SetServiceSettings({m_daemon.Command() + "-missing", m_daemon.Peers(), m_daemon.Run()});
  m_daemon.AddEntry("isp");
  AddProfile("Work", "isp");
  // The thread ends at once: there is nothing to dial with.
  m_dialer->Start();
  ASSERT_TRUE(WaitUntil([&] { return !m_dialer->IsRunning(); }));
  EXPECT_FALSE(m_dialer->IsRasAvailable());
  EXPECT_EQ(Ensure("example.org"), "");
  EXPECT_TRUE(m_daemon.Calls("isp").empty());
  EXPECT_FALSE(m_dialer->RequestControl(CDialer::kDialAction, "Work"));
}

TEST_F(DialerTest, DialsOnDemandOnlyWhenASessionNeedsTheLink) {
  m_daemon.AddEntry("isp");
  Start();
  auto profile = AddProfile("Work", "isp");
  m_dialer->SetLocalSites({"", "intranet", "10.1."});

  // Local sites (a part of the host) never dial; an empty site makes nothing local.
  EXPECT_EQ(Ensure("www.intranet.example"), "");
  EXPECT_EQ(Ensure("10.1.2.3"), "");
  // With auto-connect off nothing dials on demand.
  Under(*profile, [&] { profile->AutoConnect = 0; });
  EXPECT_EQ(profile->GetDescription(), "Account alice at isp (disabled)");
  EXPECT_EQ(Ensure("example.org"), "");
  EXPECT_TRUE(m_daemon.Calls("isp").empty());

  Under(*profile, [&] { profile->AutoConnect = 1; });
  EXPECT_EQ(profile->GetDescription(), "Account alice at isp ");
  EXPECT_EQ(Ensure("example.org"), "");
  EXPECT_EQ(m_daemon.Calls("isp").size(), 1u);
  EXPECT_TRUE(profile->IsDialledByEngine());
  EXPECT_EQ(profile->GetConnectionState(), CDialerProfile::kOnLine);
  EXPECT_EQ(profile->GetStatus(), "On line to isp");
  // A connected profile that admits the session suppresses any further dial.
  EXPECT_EQ(Ensure("example.net"), "");
  EXPECT_EQ(m_daemon.Calls("isp").size(), 1u);
}

TEST_F(DialerTest, ARelaySessionThroughAProxyNeedsTheProxysHost) {
  m_daemon.AddEntry("isp");
  Start();
  AddProfile("Work", "isp");
  m_dialer->SetLocalSites({"proxy.lan"});
  CTwoEndTCPSession session;
  session.m_clientAddress = "127.0.0.1";
  session.m_userName = "Guest";
  session.m_connectMethod = CTwoEndTCPSession::kConnectSameProtocol;
  session.m_proxyServer = "proxy.lan";
  m_dialer->EnsureConnected(session);
  EXPECT_TRUE(m_daemon.Calls("isp").empty());
}

TEST_F(DialerTest, FailuresReachTheSession) {
  m_daemon.AddEntry("bad", "# delay 0.05\n# exit 8\n");
  Start();
  auto profile = AddProfile("Work", "bad", 2);
  EXPECT_EQ(Ensure("example.org"), kFailed);
  // Every attempt ran, each failure was hung up and reported.
  EXPECT_EQ(m_daemon.Calls("bad").size(), 2u);
  EXPECT_FALSE(profile->IsDialledByEngine());
  EXPECT_TRUE(m_engine.HasEvent("Work|2|The connect script failed")) << testing::PrintToString(m_engine.Events());
  EXPECT_TRUE(m_engine.HasEvent("Work|0|Disconnected from bad"));
  EXPECT_EQ(profile->GetStatus(), "Off-Line");

  // No profile admits the session.
  profile->AccessRight.RemoveAllRecipients();
  profile->AccessRight.SetIncludeDefaultRights(0);
  profile->AccessRight.AddRecipientForUser("Nobody");
  EXPECT_EQ(Ensure("example.org"), kNoAccess);
  EXPECT_EQ(m_daemon.Calls("bad").size(), 2u);

  // No attempt at all: nothing dialled, and nothing marked as the engine's.
  auto none = AddProfile("None", "bad", 0);
  EXPECT_TRUE(none->Dial());
  EXPECT_FALSE(none->IsDialledByEngine());
  EXPECT_EQ(m_daemon.Calls("bad").size(), 2u);
}

TEST_F(DialerTest, ProgressEventsFollowTheDial) {
  m_daemon.AddEntry("isp");
  Start();
  auto profile = AddProfile("Work", "isp");
  ASSERT_TRUE(profile->Dial());
  ASSERT_TRUE(profile->IsConnected());
  const std::vector<std::string> expected = {
      "Work|0|Dialling isp",         "Work|0|Opening Port", "Work|0|Connecting to isp", "Work|0|Connected",
      "Work|0|All devices connected", "Work|0|Verifying username and password",     "Work|1|On line to isp"};
  const std::vector<std::string> events = m_engine.Events();
  // The same status is not announced twice.
  EXPECT_EQ(events, expected);
}

// Sessions that need the link while another one dials wait for that dial
// instead of failing at once, and a dial that failed is not repeated for each
// of them.
TEST_F(DialerTest, SessionsMeetingADialInProgressWaitForIt) {
  for (const bool works : {true, false}) {
    SCOPED_TRACE(works ? "the dial works" : "the dial fails");
    const std::string entry = works ? "slow" : "slowbad";
    m_daemon.AddEntry(entry, works ? "# delay 1.5\n" : "# delay 1.5\n# exit 16\n");
    if (!m_dialer->IsRunning()) Start();
    AddProfile("Work", entry);
    std::vector<std::string> results(4);
    std::vector<std::thread> sessions;
    for (size_t i = 0; i < results.size(); ++i) {
      sessions.emplace_back([&, i] { results[i] = Ensure("example.org"); });
    }
    for (auto& session : sessions) session.join();
    EXPECT_EQ(m_daemon.Calls(entry).size(), 1u);
    for (const std::string& result : results) EXPECT_EQ(result, works ? "" : kFailed);
  }
}

TEST_F(DialerTest, IdleLinkIsHungUpAfterDisconnectAfter) {
  m_daemon.AddEntry("isp");
  Start();
  auto profile = AddProfile("Work", "isp");
  Under(*profile, [&] { profile->DisconnectAfter = 90; });
  ASSERT_TRUE(profile->Dial());
  ASSERT_TRUE(m_daemon.PidFileExists("isp"));
  auto now = std::chrono::system_clock::now();
  platform::SetClockForTesting([&] { return now; });

  // In use: no timer.
  m_engine.SetBusy(true);
  profile->CheckIdle();
  EXPECT_FALSE(profile->IsIdleTimerRunning());
  EXPECT_EQ(m_engine.m_askedAddresses.back(), "127.0.0.1");
  // Idle: the first check starts the timer, the first check more than 90 s
  // later hangs up.
  m_engine.SetBusy(false);
  profile->CheckIdle();
  EXPECT_TRUE(profile->IsIdleTimerRunning());
  now += std::chrono::seconds(90);
  profile->CheckIdle();
  EXPECT_TRUE(m_daemon.PidFileExists("isp"));
  now += std::chrono::seconds(1);
  profile->CheckIdle();
  EXPECT_FALSE(profile->IsIdleTimerRunning());
  EXPECT_FALSE(m_daemon.PidFileExists("isp"));
  EXPECT_FALSE(profile->IsDialledByEngine());
  EXPECT_EQ(profile->GetStatus(), "Disconnected from isp");
}

TEST_F(DialerTest, IdleCheckNeverEndsALinkTheEngineDidNotMake) {
  m_daemon.AddEntry("isp");
  Start();
  auto profile = AddProfile("Work", "isp");
  Under(*profile, [&] { profile->DisconnectAfter = 0; });
  // Brought up outside the dialer.
  platform::DialUpService::Handle handle = 0;
  ASSERT_EQ(m_dialer->Ras()->Dial({"isp", "", "", ""}, nullptr, handle), 0u);
  auto now = std::chrono::system_clock::now();
  platform::SetClockForTesting([&] { return now; });
  for (int tick = 0; tick < 3; ++tick) {
    profile->CheckIdle();
    now += std::chrono::seconds(5);
  }
  EXPECT_TRUE(profile->IsConnected());
  EXPECT_TRUE(m_daemon.PidFileExists("isp"));
}

TEST_F(DialerTest, ConsoleDialsAndHangsUp) {
  m_daemon.AddEntry("isp");
  Start();
  auto profile = AddProfile("Work", "isp");
  Under(*profile, [&] { profile->AutoConnect = 0; });  // the console's Dial does not need auto-connect
  EXPECT_FALSE(m_dialer->RequestControl(CDialer::kDialAction, "Nobody's"));
  ASSERT_TRUE(m_dialer->RequestControl(CDialer::kDialAction, "Work"));
  ASSERT_TRUE(WaitUntil([&] { return m_daemon.PidFileExists("isp") && !m_dialer->IsDialling(); }));
  EXPECT_TRUE(profile->IsConnected());
  ASSERT_TRUE(m_dialer->RequestControl(CDialer::kHangUpAction, "Work"));
  ASSERT_TRUE(WaitUntil([&] { return !m_daemon.PidFileExists("isp"); }));
  EXPECT_TRUE(WaitUntil([&] { return profile->GetStatus() == "Disconnected from isp"; }));
  EXPECT_TRUE(profile->IsHungUp());

  // Ignored while a dial is in progress.
  m_daemon.AddEntry("slow", "# delay 30\n");
  auto slow = AddProfile("Slow", "slow");
  ASSERT_TRUE(m_dialer->RequestControl(CDialer::kDialAction, "Slow"));
  ASSERT_TRUE(WaitUntil([&] { return m_dialer->IsDialling(); }));
  EXPECT_FALSE(m_dialer->RequestControl(CDialer::kDialAction, "Work"));
  EXPECT_FALSE(m_dialer->RequestControl(CDialer::kHangUpAction, "Work"));
}

TEST_F(DialerTest, StopEndsADialAndHangsUpOnlyWhatTheEngineDialled) {
  m_daemon.AddEntry("ours");
  m_daemon.AddEntry("theirs");
  m_daemon.AddEntry("slow", "# delay 60\n");
  Start();
  auto ours = AddProfile("Ours", "ours");
  AddProfile("Theirs", "theirs");
  auto slow = AddProfile("Slow", "slow");
  ASSERT_TRUE(ours->Dial());
  platform::DialUpService::Handle handle = 0;
  ASSERT_EQ(m_dialer->Ras()->Dial({"theirs", "", "", ""}, nullptr, handle), 0u);
  ASSERT_TRUE(m_dialer->RequestControl(CDialer::kDialAction, "Slow"));
  ASSERT_TRUE(WaitUntil([&] { return m_daemon.Calls("slow").size() == 1; }));

  const auto started = std::chrono::steady_clock::now();
  m_dialer->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  EXPECT_FALSE(m_dialer->IsRunning());
  EXPECT_FALSE(m_daemon.PidFileExists("ours"));
  EXPECT_TRUE(m_daemon.PidFileExists("theirs"));
  EXPECT_FALSE(m_daemon.PidFileExists("slow"));
  EXPECT_EQ(m_dialer->FindProfile("Ours"), nullptr);
  // Sessions after the stop go ahead.
  EXPECT_EQ(Ensure("example.org"), "");
}

// A profile a new configuration drops while it dials lives until its dial
// has ended, and the link it brought up does not stay up unmanaged.
TEST_F(DialerTest, ProfileDroppedWhileItDialsHangsUpItsLink) {
  m_daemon.AddEntry("isp", "# delay 1\n");
  Start();
  auto profile = AddProfile("Work", "isp");
  m_dialer->SaveToRegistry("Dialer");
  std::weak_ptr<CDialerProfile> watch = profile;
  profile.reset();
  ASSERT_TRUE(m_dialer->RequestControl(CDialer::kDialAction, "Work"));
  ASSERT_TRUE(WaitUntil([&] { return m_daemon.Calls("isp").size() == 1; }));
  DeleteSectionTree("Dialer\\Profiles\\Work");
  m_dialer->LoadFromRegistry("Dialer");
  EXPECT_EQ(m_dialer->FindProfile("Work"), nullptr);
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(WaitUntil([&] { return !m_dialer->IsDialling(); }));
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  EXPECT_FALSE(m_daemon.PidFileExists("isp"));
}

TEST_F(DialerTest, SettingsRoundTrip) {
  auto profile = AddProfile("Work", "isp", 5);
  profile->AutoDisconnect = 0;
  profile->DisconnectAfter = 600;
  profile->Domain = "CORP";
  profile->Password = "s3cret";
  profile->GetDescription();
  AddProfile("Stale", "old");
  m_dialer->SetLocalSites({"intranet", "10.1."});
  m_dialer->SaveToRegistry("Dialer");
  // The password is stored scrambled only.
  EXPECT_NE(ReadText("Dialer\\Profiles\\Work", "Password", ""), "s3cret");
  EXPECT_EQ(ReadText("Dialer", "PppdCommand", ""), m_daemon.Command());

  CDialer loaded;
  loaded.AddProfile(std::make_shared<CDialerProfile>());  // not stored: dropped by the load
  loaded.LoadFromRegistry("Dialer");
  EXPECT_EQ(loaded.GetLocalSites(), (std::vector<std::string>{"intranet", "10.1."}));
  EXPECT_EQ(loaded.GetServiceSettings().runDirectory, m_daemon.Run());
  ASSERT_EQ(loaded.Profiles().GetCount(), 2u);
  auto work = loaded.FindProfile("Work");
  ASSERT_NE(work, nullptr);
  const CDialerProfile::Settings s = work->GetSettings();
  EXPECT_EQ(s.profileName, "isp");
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.password, "s3cret");
  EXPECT_EQ(s.domain, "CORP");
  EXPECT_EQ(s.retries, 5);
  EXPECT_EQ(s.autoConnect, 1);
  EXPECT_EQ(s.autoDisconnect, 0);
  EXPECT_EQ(s.disconnectAfter, 600);
  EXPECT_EQ(work->Description, "Account alice at isp ");
  ASSERT_EQ(work->AccessRight.Recipients().GetCount(), 1u);

  // A second load replaces in place: no duplicated recipients; a profile no
  // longer stored goes.
  DeleteSectionTree("Dialer\\Profiles\\Stale");
  loaded.LoadFromRegistry("Dialer");
  EXPECT_EQ(loaded.FindProfile("Work"), work);
  EXPECT_EQ(work->AccessRight.Recipients().GetCount(), 1u);
  EXPECT_EQ(loaded.FindProfile("Stale"), nullptr);

  // Defaults of a profile stored with nothing but its key.
  OpenSection("Dialer\\Profiles\\Bare");
  CDialer bare;
  bare.LoadFromRegistry("Dialer");
  auto fresh = bare.FindProfile("New Dialer Profile");
  ASSERT_NE(fresh, nullptr);
  const CDialerProfile::Settings d = fresh->GetSettings();
  EXPECT_EQ(d.autoConnect, 1);
  EXPECT_EQ(d.autoDisconnect, 1);
  EXPECT_EQ(d.disconnectAfter, 180);
  EXPECT_EQ(d.retries, 3);
  EXPECT_EQ(fresh->AccessRight.Description, "Users can use this dialer account");
}

}  // namespace
