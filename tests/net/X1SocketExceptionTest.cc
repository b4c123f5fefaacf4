// Messages of X1SocketException: the built-in table, the administrator's
// replacements under ErrorStrings\SocketErrors, and the texts callers supply.
#include "net/X1SocketException.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "engine/store/ReplaceableTexts.h"
#include "engine/store/SettingsStore.h"
#include "net/NetTestSupport.h"
#include "net/SocketErrors.h"
#include "platform/Event.h"
#include "platform/Registry.h"

using namespace nettest;

namespace {

class X1SocketExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/socket-errors-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(platform::registry::Open(m_dir + "/settings.db", &error)) << error;
    SetSettingsRoot("Vexo Software", "Portava 2");
    ReloadReplaceableTexts();
    DrainMessages();
  }
  void TearDown() override {
    platform::registry::Close();
    // The texts of this store go with it.
    ReloadReplaceableTexts();
    std::filesystem::remove_all(m_dir);
  }
  std::string m_dir;
};

TEST_F(X1SocketExceptionTest, BuiltInTextsAndReplacements) {
  struct Case {
    int code;
    const char* configured;  // value under the code's name, or null
    const char* expected;
  } cases[] = {
      {10061, nullptr, "Connection refused by Remote Host"},
      {10054, nullptr, "Connection Reset by Remote Host"},
      {0, nullptr, "You should never get this error"},
      {10048, nullptr, "Socket Error 10048"},
      {109, nullptr, "Socket Error 109"},
      {10061, "Refused, try later", "Refused, try later"},
      {109, "Wrong kind of client", "Wrong kind of client"},
      {10060, "", "Connection to Remote Host timed out"},  // empty means not set
  };
  for (const auto& c : cases) {
    WriteText(kSocketErrorsSection, std::to_string(c.code), c.configured ? std::optional<std::string>(c.configured)
                                                                         : std::nullopt);
    ReloadReplaceableTexts();
    EXPECT_EQ(X1SocketException(c.code).message, c.expected) << c.code;
  }
  // A message given by the thrower ignores the settings.
  EXPECT_EQ(X1SocketException(10061, "own text").message, "own text");
  try {
    throw X1SocketException(10065);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Host unreachable");
  }
}

TEST_F(X1SocketExceptionTest, ErrnoAndResolverFailuresMapToPlatformCodes) {
  EXPECT_EQ(net::SocketErrorFromErrno(ECONNREFUSED), 10061);
  EXPECT_EQ(net::SocketErrorFromErrno(ECONNRESET), 10054);
  EXPECT_EQ(net::SocketErrorFromErrno(EPIPE), 10054);
  EXPECT_EQ(net::SocketErrorFromErrno(EADDRINUSE), 10048);
  EXPECT_EQ(net::SocketErrorFromErrno(ETIMEDOUT), 10060);
  EXPECT_EQ(net::SocketErrorFromResolver(EAI_NONAME, 0), 11001);
  EXPECT_EQ(net::SocketErrorFromResolver(EAI_SYSTEM, ECONNREFUSED), 10061);
}

TEST_F(X1SocketExceptionTest, CallerSuppliedTextsComeFromTheSettings) {
  WriteText(kSocketErrorsSection, "RecvLineTimeout", "line took too long");
  WriteText(kSocketErrorsSection, "RecvFixedTimeout", "");
  WriteText(kSocketErrorsSection, "HostnameLookupFailed", "no such host %s (%d%n)");
  ReloadReplaceableTexts();
  LoopbackPair pair;
  std::string line;
  try {
    pair.server.RecvLine(line, 50);
    ADD_FAILURE();
  } catch (const X1SocketException& e) {
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.message, "line took too long");
  }
  char buffer[4];
  try {
    pair.server.RecvFixedAmount(buffer, 4, 50);
    ADD_FAILURE();
  } catch (const X1SocketException& e) {
    EXPECT_EQ(e.message, "");  // set but empty stays empty
  }
  // The configured text is not a format: only its "%s" is replaced.
  const std::string badHost = std::string(70, 'q') + ".invalid";
  X1Socket client;
  client.Create(X1Socket::kStream);
  try {
    client.Connect(badHost, 80);
    ADD_FAILURE();
  } catch (const X1SocketException& e) {
    EXPECT_EQ(e.code, 10022);
    EXPECT_EQ(e.message, "no such host " + badHost + " (%d%n)");
  }
}

// Regression: every exception read its text from the store, so a failure
// report on a session thread waited for the whole of a save's transaction.
TEST_F(X1SocketExceptionTest, TextsComeFromMemoryWhileTheStoreIsBusy) {
  WriteText(kSocketErrorsSection, "10061", "Refused here");
  ReloadReplaceableTexts();
  platform::Event inside(true, false), release(true, false);
  std::thread saver([&] {
    std::string error;
    platform::registry::RunTransaction(
        [&] {
          WriteText(kSocketErrorsSection, "10061", "Changed meanwhile");
          inside.Set();
          release.Wait(10000);
          return true;
        },
        &error);
  });
  ASSERT_EQ(inside.Wait(10000), platform::kWaitObject0);
  auto built = std::async(std::launch::async, [] { return X1SocketException(10061).message; });
  const bool prompt = built.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  release.Set();
  saver.join();
  EXPECT_TRUE(prompt) << "the exception waited for the store";
  EXPECT_EQ(built.get(), "Refused here");
  // The text changed in the store is taken at the next reload.
  ReloadReplaceableTexts();
  EXPECT_EQ(X1SocketException(10061).message, "Changed meanwhile");
}

}  // namespace
