// The user database's save under concurrency: the database is copied under
// its lock and written to the store after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "access/CUser.h"
#include "engine/CPortavaEngine.h"
#include "engine/store/SettingsStore.h"
#include "platform/Event.h"
#include "platform/Registry.h"

namespace {

using namespace std::chrono_literals;
namespace reg = platform::registry;

class UserDatabaseSaveTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/engine-save-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(reg::Open((m_dir / "settings.db").string(), &error)) << error;
    SetSettingsRoot("Vexo Software", "Portava 2");
  }
  void TearDown() override {
    {
      CGroupMemberDatabase::Guard guard(theEngine.UserDatabase());
      theEngine.UserDatabase().RemoveAll();
    }
    reg::Close();
    std::filesystem::remove_all(m_dir);
  }
  std::filesystem::path m_dir;
};

// Regression: the save held the user database's lock through the whole store
// transaction, so every session ending (which books its traffic under that
// lock) waited for the disk, and with it every session start.
TEST_F(UserDatabaseSaveTest, TheDatabaseStaysFreeWhileTheStoreIsWritten) {
  for (int i = 0; i < 200; ++i) {
    theEngine.UserDatabase().Add(std::make_unique<CUser>("user" + std::to_string(i), "", "", ""));
  }
  // Another writer holds the store, as a long save would.
  platform::Event inside(true, false), release(true, false);
  std::thread holder([&] {
    std::string error;
    reg::RunTransaction(
        [&] {
          inside.Set();
          release.Wait(20000);
          return true;
        },
        &error);
  });
  ASSERT_EQ(inside.Wait(10000), platform::kWaitObject0);
  auto save = std::async(std::launch::async, [] { return theEngine.SaveUserDatabase(); });

  // While the save waits for the store, the database is taken at once, again
  // and again (the first probes may come before the save has begun).
  std::optional<std::future<void>> stuck;
  for (int i = 0; i < 20 && !stuck; ++i) {
    auto probe = std::async(std::launch::async, [] { CGroupMemberDatabase::Guard g(theEngine.UserDatabase()); });
    if (probe.wait_for(1s) != std::future_status::ready) stuck = std::move(probe);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(save.wait_for(0ms), std::future_status::timeout) << "the save did not wait for the store";
  release.Set();
  holder.join();
  EXPECT_FALSE(stuck.has_value()) << "the user database was held while the store was written";
  EXPECT_TRUE(save.get());
  EXPECT_EQ(EnumSubsections("UserDatabase").size(), 200u);
}

}  // namespace
