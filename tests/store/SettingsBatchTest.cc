// Settings recorded into a batch under a lock and written later in one
// transaction, and the replaceable texts kept in memory.
#include "engine/store/SettingsBatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/store/ReplaceableTexts.h"
#include "engine/store/SettingsStore.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// Each test gets a fresh store file in its own temporary directory, so values written by one test
// never reach another.
class SettingsBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/settings-batch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(reg::Open((m_dir / "settings.db").string(), &error)) << error;
    // The root is set only after the store is open. Every section name used in these tests is
    // resolved below it.
    SetSettingsRoot("Vexo Software", "Portava 2");
  }
  void TearDown() override {
    reg::Close();
    // Reloads the in-memory texts, so that the next test does not start from this test's copy.
    ReloadReplaceableTexts();
    fs::remove_all(m_dir);
  }
  // Whether the section exists, without creating it.
  static bool Exists(const std::string& section) {
    // OpenKey only opens: a missing section gives kNoKey and is not created.
    return reg::OpenKey(OpenSettingsRoot(), section) != reg::kNoKey;
  }
  fs::path m_dir;
};

TEST_F(SettingsBatchTest, RecordedWritesReachTheStoreOnlyWhenApplied) {
  // Stale lies under Users but is not on the keep list. The recorded DeleteSubsectionsExcept must
  // remove it, but only once Apply runs.
  WriteNumber("Users\\Stale", "Kept", 1);
  WriteNumber("Users\\Alice", "Old", 1);
  WriteText("Users\\Alice", "Gone", std::string("x"));
  SettingsBatch batch;
  {
    // While the Recording lives, writes and deletes go into the batch instead of the store. Its
    // scope closes before Apply is called.
    SettingsBatch::Recording recording(batch);
    DeleteSubsectionsExcept("Users", {"Alice", "Bob"});
    WriteNumber("Users\\Alice", "Count", 7);
    WriteText("Users\\Alice", "Gone", std::nullopt);
    WriteReal("Users\\Alice", "Rate", 0.5);
    DeleteSectionTree("Users\\Bob\\Members");
    EXPECT_EQ(OpenSection("Users\\Bob\\Members"), reg::kNoKey);  // recorded, not made
    WriteText("Users\\Bob", "Name", std::string("Bob"));
    // Reads see the store as it is, and make nothing.
    EXPECT_EQ(ReadNumber("Users\\Alice", "Count", 0), 0u);
    EXPECT_EQ(ReadNumber("Users\\Nobody", "Count", 3), 3u);
  }
  EXPECT_EQ(batch.Size(), 7u);
  // Before Apply the store still has Stale and still lacks Bob. Nobody was only read, and reading
  // created nothing.
  EXPECT_TRUE(Exists("Users\\Stale"));
  EXPECT_FALSE(Exists("Users\\Bob"));
  EXPECT_FALSE(Exists("Users\\Nobody"));

  std::string error;
  ASSERT_TRUE(batch.Apply(&error)) << error;
  EXPECT_FALSE(Exists("Users\\Stale"));
  EXPECT_EQ(ReadNumber("Users\\Alice", "Count", 0), 7u);
  // Old was never named in the batch, so it survives Apply beside the new values.
  EXPECT_EQ(ReadNumber("Users\\Alice", "Old", 0), 1u);
  EXPECT_EQ(ReadText("Users\\Alice", "Gone", "none"), "none");
  EXPECT_EQ(ReadReal("Users\\Alice", "Rate", 0), 0.5);
  // Members exists after Apply although its tree was deleted. The OpenSection call made while
  // recording came after that delete, and the batch replays the two in that order.
  EXPECT_TRUE(Exists("Users\\Bob\\Members"));
  EXPECT_EQ(ReadText("Users\\Bob", "Name", ""), "Bob");
}

// If one recorded operation fails, Apply returns false with a message, and the first write, though
// valid, is not kept either.
TEST_F(SettingsBatchTest, AFailingBatchWritesNothing) {
  SettingsBatch batch;
  {
    SettingsBatch::Recording recording(batch);
    WriteNumber("A", "One", 1);
    // The doubled separator leaves an empty name between B and C.
    WriteNumber("B\\\\C", "Two", 2);  // an empty key name is refused by the store
  }
  std::string error;
  EXPECT_FALSE(batch.Apply(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadNumber("A", "One", 0), 0u);
}

TEST_F(SettingsBatchTest, ReplaceableTextsComeFromMemoryUntilReloaded) {
  WriteText("ErrorStrings\\HTTP", "Title", std::string("First"));
  WriteText("ErrorStrings\\SocketErrors", "10061", std::string(""));
  // ReplaceableText answers from the copy loaded here, not from the store.
  ReloadReplaceableTexts();
  EXPECT_EQ(ReplaceableText("ErrorStrings\\HTTP", "Title", "built-in"), "First");
  EXPECT_EQ(ReplaceableText("errorstrings\\http", "TITLE", "built-in"), "First");  // names ignore case
  EXPECT_EQ(ReplaceableText("ErrorStrings\\SocketErrors", "10061", "built-in"), "");  // set, though empty
  EXPECT_EQ(ReplaceableText("ErrorStrings\\HTTP", "Other", "built-in"), "built-in");
  WriteText("ErrorStrings\\HTTP", "Title", std::string("Second"));
  // The store already holds Second, but the copy in memory answers First until the next reload.
  EXPECT_EQ(ReplaceableText("ErrorStrings\\HTTP", "Title", "built-in"), "First");
  ReloadReplaceableTexts();
  EXPECT_EQ(ReplaceableText("ErrorStrings\\HTTP", "Title", "built-in"), "Second");
}

}  // namespace
