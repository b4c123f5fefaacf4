// Loading services by stored class name, saving with removal of stale keys,
// and the remote control service that always exists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/store/SettingsStore.h"
#include "framework/CServiceManager.h"
#include "framework/CTCPService.h"
#include "framework/CTCPSession.h"
#include "net/NetTestSupport.h"

namespace {

using namespace std::chrono_literals;

class RemoteLike : public CTCPService {
 public:
  const char* GetClassName() const override { return "CRemoteControlService"; }
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/services-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(platform::registry::Open((m_dir / "settings.db").string(), &error)) << error;
    SetSettingsRoot("Vexo Software", "Portava 2");
    m_manager.RegisterServiceType("CTCPService", [] { return std::make_unique<CTCPService>(); });
    m_manager.RegisterServiceType("CRemoteControlService", [] { return std::make_unique<RemoteLike>(); });
  }
  void TearDown() override {
    platform::registry::Close();
    std::filesystem::remove_all(m_dir);
  }
  std::filesystem::path m_dir;
  CServiceManager m_manager;
};

TEST_F(ServiceManagerTest, LoadsKnownTypesUnderTheirNameWithLoadDefaults) {
  WriteText("Services\\A", "ServiceType", std::string("CTCPService"));
  WriteText("Services\\A", "Name", std::string("Renamed"));
  WriteNumber("Services\\A", "PortNumber", 2323);
  WriteText("Services\\B", "ServiceType", std::string("CUser"));
  WriteText("Services\\C", "Name", std::string("C"));
  m_manager.LoadFromRegistry("Services");
  ASSERT_EQ(m_manager.GetCount(), 1u);
  CService* s = m_manager.FindService("Renamed");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->m_sessionTimeout, 180u);
  EXPECT_EQ(s->m_sessionLimit, 0u);
  EXPECT_EQ(s->m_nonProxyRequestPort, 2323u);

  // The save writes it under its name and removes every stale key.
  m_manager.SaveToRegistry("Services");
  EXPECT_EQ(EnumSubsections("Services"), std::vector<std::string>{"Renamed"});
  EXPECT_EQ(ReadText("Services\\Renamed", "ServiceType", ""), "CTCPService");
  EXPECT_EQ(ReadNumber("Services\\Renamed", "PortNumber", 0), 2323u);
}

TEST_F(ServiceManagerTest, RemoteControlServiceAlwaysExistsEnabledAndLocalWithoutPassword) {
  m_manager.EnsureDefaultServices();
  CService* remote = m_manager.FindService("Remote Control Service");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->m_portNumber, 808u);
  EXPECT_EQ(remote->m_interfaceChosen, 1u);
  EXPECT_EQ(remote->m_interfaceAddress, "127.0.0.1");
  remote->m_enabled = 0;
  m_manager.EnsureDefaultServices();
  EXPECT_EQ(m_manager.FindService("Remote Control Service"), remote);
  EXPECT_EQ(remote->m_enabled, 1u);
}

TEST_F(ServiceManagerTest, NewServiceDefaultsDifferFromLoadDefaults) {
  CTCPService fresh(23, "T", "T", false);
  EXPECT_EQ(fresh.m_sessionTimeout, 60u);
  EXPECT_EQ(fresh.m_sessionLimit, 5u);
  EXPECT_EQ(fresh.m_nonProxyRequestPort, 23u);
  EXPECT_EQ(fresh.m_logOptions, 219u);
}

// A service whose accept handler stays inside CreateSession until the
// service is replaced under its name (or a bound passes), and that notes
// whether it was destroyed while the handler was still inside.
std::atomic<bool> g_inAccept{false};
std::atomic<bool> g_replaced{false};
std::atomic<bool> g_destroyedInAccept{false};

class SlowAcceptService : public CTCPService {
 public:
  // `replacement` is made before any accept: making a TCP service registers
  // it with the listeners, which would wait for the handler by itself.
  SlowAcceptService(CServiceManager& manager, std::thread& replacer, std::unique_ptr<CService>& replacement)
      : CTCPService(0, "Slow", "Slow", false), m_manager(manager), m_replacer(replacer), m_replacement(replacement) {
    SetInterface(true, "127.0.0.1");
  }
  ~SlowAcceptService() override {
    if (g_inAccept) g_destroyedInAccept = true;
  }
  std::unique_ptr<CTCPSession> CreateSession(uint32_t) override {
    g_inAccept = true;
    CServiceManager& manager = m_manager;
    std::unique_ptr<CService>& replacement = m_replacement;
    m_replacer = std::thread([&manager, &replacement] {
      manager.AddService(std::move(replacement));
      g_replaced = true;
    });
    // The replacement gets every chance to destroy this service now.
    for (int i = 0; i < 100 && !g_replaced; ++i) std::this_thread::sleep_for(10ms);
    g_inAccept = false;
    return nullptr;  // the connection is refused
  }

 private:
  CServiceManager& m_manager;
  std::thread& m_replacer;
  std::unique_ptr<CService>& m_replacement;
};

// Regression: replacing a service destroyed it while its accept handler was
// still running on the engine thread.
TEST_F(ServiceManagerTest, AReplacedServiceIsStoppedAfterItsAcceptHandlerBeforeItIsDestroyed) {
  std::thread replacer;
  std::unique_ptr<CService> replacement = std::make_unique<CTCPService>(0, "Slow", "Replacement", false);
  auto slow = std::make_unique<SlowAcceptService>(m_manager, replacer, replacement);
  SlowAcceptService* raw = slow.get();
  m_manager.AddService(std::move(slow));
  raw->Start();  // this thread made the first socket: accept handlers run in its pump below
  ASSERT_EQ(raw->Running(), CService::kRunning);
  const int client = nettest::RawConnect(raw->ListeningPort());
  ASSERT_GE(client, 0);
  EXPECT_TRUE(nettest::PumpUntil([] { return g_replaced.load(); }, 20000ms));
  if (replacer.joinable()) replacer.join();
  close(client);
  EXPECT_FALSE(g_destroyedInAccept);
  CService* now = m_manager.FindService("Slow");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->GetDescription(), "Replacement");
}

}  // namespace
