#include "logging/CLogManager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/LogTimeStamp.h"
#include "platform/Clock.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/logmanager.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
  }
  // Lets the manager write everything queued before the quit, then ends it.
  static void Finish(CLogManager& manager) {
    ASSERT_TRUE(manager.Quit());
    ASSERT_TRUE(manager.WaitForEnd(10s));
  }
  static size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  std::string m_dir;
};

TEST_F(LogManagerTest, TwoThreadsWritingAtOnceGiveWholeLinesInEachWritersOrder) {
  auto file = CLogFile::Open(m_dir, "svc");
  ASSERT_TRUE(file);
  CLogManager manager;
  ASSERT_TRUE(manager.Start());
  constexpr int kLines = 2000;
  auto writer = [&](char tag) {
    for (int i = 0; i < kLines; ++i) {
      // Lengths up to ~1900 characters make a torn write visible.
      WriteLine(manager, file, "%c\t%d\t%s\r\n", tag, i, std::string(static_cast<size_t>(i % 1900), tag).c_str());
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  Finish(manager);

  int next[2] = {0, 0};
  for (const auto& line : Lines(ReadAll(file->Path()))) {
    ASSERT_GE(line.size(), 4u);
    const char tag = line[0];
    ASSERT_TRUE(tag == 'a' || tag == 'b') << line.substr(0, 40);
    int& expected = next[tag - 'a'];
    const std::string whole = std::string(1, tag) + "\t" + std::to_string(expected) + "\t" +
                              std::string(static_cast<size_t>(expected % 1900), tag);
    ASSERT_EQ(line, whole);
    ++expected;
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

TEST_F(LogManagerTest, ANewManagerOnTheSameFileAppends) {
  for (const char* text : {"first run\r\n", "second run\r\n"}) {
    auto file = CLogFile::Open(m_dir, "svc");
    ASSERT_TRUE(file);
    CLogManager manager;
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(manager.WriteLine(file, text));
    Finish(manager);
  }
  EXPECT_EQ(ReadAll(m_dir + "/svc.log"), "first run\r\nsecond run\r\n");
  struct stat info {};
  ASSERT_EQ(::stat((m_dir + "/svc.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(LogManagerTest, LongLinesAreCutTo2047KeepingTheirLineEnd) {
  const std::string body(5000, 'x');
  struct Case {
    std::string line, expected;
  } cases[] = {
      {body + "\r\n", std::string(2045, 'x') + "\r\n"},
      {body + "\n", std::string(2046, 'x') + "\n"},
      {body, std::string(2047, 'x')},
      {std::string(2045, 'y') + "\r\n", std::string(2045, 'y') + "\r\n"},  // exactly 2047: untouched
  };
  for (const auto& c : cases) EXPECT_EQ(CLogManager::CutLine(c.line), c.expected);

  // Written whole, in one piece, between its neighbours.
  auto file = CLogFile::Open(m_dir, "svc");
  ASSERT_TRUE(file);
  CLogManager manager;
  ASSERT_TRUE(manager.Start());
  ASSERT_TRUE(manager.WriteLine(file, "before\r\n"));
  ASSERT_TRUE(WriteLine(manager, file, "%s\r\n", body.c_str()));
  ASSERT_TRUE(manager.WriteLine(file, "after\r\n"));
  Finish(manager);
  EXPECT_EQ(ReadAll(file->Path()), "before\r\n" + std::string(2045, 'x') + "\r\nafter\r\n");
}

// Guards against a queued line reaching whatever file reuses its owner's
// closed descriptor, and against losing lines queued before a close.
TEST_F(LogManagerTest, CloseAndReopenWhileLinesWaitKeepEveryLineInItsOwnFile) {
  const size_t descriptorsBefore = OpenDescriptors();
  CLogManager manager;  // not started yet: every line below stays queued
  {
    auto service = CLogFile::Open(m_dir, "svc");
    ASSERT_TRUE(service);
    ASSERT_TRUE(manager.WriteLine(service, "svc 1\r\n"));
    ASSERT_TRUE(manager.WriteLine(service, "svc 2\r\n"));
    // The service is reopened (say, after a change from the console): the old
    // file is closed and dropped by its owner, a new one opened on the same
    // path, and a user's audit file opened meanwhile.
    auto old = service;
    service->Close();
    service = CLogFile::Open(m_dir, "svc");
    ASSERT_TRUE(service);
    auto audit = CLogFile::Open(m_dir, "user");
    ASSERT_TRUE(audit);
    // A session still holding the old file can no longer queue to it.
    EXPECT_FALSE(manager.WriteLine(old, "late for old\r\n"));
    old.reset();
    ASSERT_TRUE(manager.WriteLine(audit, "user 1\r\n"));
    ASSERT_TRUE(manager.WriteLine(service, "svc 3\r\n"));
    // The user is deleted: its audit file closes with a line still queued.
    audit->Close();
    audit.reset();
    ASSERT_TRUE(manager.WriteLine(service, "svc 4\r\n"));
    service->Close();
  }
  ASSERT_TRUE(manager.Start());
  Finish(manager);
  EXPECT_EQ(ReadAll(m_dir + "/svc.log"), "svc 1\r\nsvc 2\r\nsvc 3\r\nsvc 4\r\n");
  EXPECT_EQ(ReadAll(m_dir + "/user.log"), "user 1\r\n");
  // Each descriptor went with the last line that needed it.
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

TEST_F(LogManagerTest, LinesOfferedAfterTheQuitAreDiscardedAndFreed) {
  auto file = CLogFile::Open(m_dir, "svc");
  ASSERT_TRUE(file);
  {
    CLogManager manager;
    ASSERT_TRUE(manager.WriteLine(file, "before quit\r\n"));
    ASSERT_TRUE(manager.Quit());
    // Queued behind the quit message: never written, but not kept either.
    ASSERT_TRUE(manager.WriteLine(file, "behind quit\r\n"));
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(manager.WaitForEnd(10s));
    EXPECT_FALSE(manager.WriteLine(file, "after end\r\n"));
    EXPECT_FALSE(WriteLine(manager, file, "after end %d\r\n", 2));
    EXPECT_FALSE(manager.Quit());
    EXPECT_EQ(file.use_count(), 1) << "an entry still holds the file";
  }
  EXPECT_EQ(ReadAll(file->Path()), "before quit\r\n");

  // A manager destroyed while running stops its thread first; so does one
  // never started, which frees what it queued.
  {
    CLogManager running;
    ASSERT_TRUE(running.Start());
    ASSERT_TRUE(running.WriteLine(file, "x\r\n"));
    CLogManager idle;
    ASSERT_TRUE(idle.WriteLine(file, "y\r\n"));
  }
  EXPECT_EQ(file.use_count(), 1);
}

TEST_F(LogManagerTest, OpenCreatesOneDirectoryLevelAndFailsCleanly) {
  std::ofstream(m_dir + "/plain") << "not a directory";
  struct Case {
    std::string directory, name;
    bool opens;
  } cases[] = {
      {m_dir + "/Logs", "svc", true},        // made, one level
      {m_dir + "/Logs", "svc", true},        // already there
      {m_dir + "/a/b", "svc", false},        // two levels are not made
      {m_dir + "/plain/Logs", "svc", false}, // below a file
      {m_dir + "/plain", "svc", false},      // the directory is a file
      {m_dir, "../escape", false},           // a name is one path component
      {m_dir, "..", false},
      {m_dir, "", false},
  };
  for (const auto& c : cases) {
    auto file = CLogFile::Open(c.directory, c.name);
    EXPECT_EQ(file != nullptr, c.opens) << c.directory << " " << c.name;
  }
  EXPECT_TRUE(fs::is_regular_file(m_dir + "/Logs/svc.log"));
  EXPECT_FALSE(fs::exists(m_dir + "/a"));
  EXPECT_FALSE(fs::exists(fs::path(m_dir).parent_path() / "escape.log"));

  // A file that could not be opened queues nothing.
  CLogManager manager;
  EXPECT_FALSE(manager.WriteLine(nullptr, "x\r\n"));
  EXPECT_FALSE(WriteLine(manager, nullptr, "%s\r\n", "x"));
}

TEST(LogTimeStamp, IsLocalMonthDayYearAndTime) {
  std::tm local{};
  local.tm_year = 124;  // 2024
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 1;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  platform::SetClockForTesting([when] { return when; });
  EXPECT_EQ(LogTimeStamp(), "03/07/24 09:05:01");
  platform::SetClockForTesting({});
}

}  // namespace
