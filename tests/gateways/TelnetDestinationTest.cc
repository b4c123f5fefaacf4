// How the Telnet gateway splits a typed destination into host and port.
#include <gtest/gtest.h>

#include "gateways/CTelnetSession.h"

namespace {

// A colon is tried before a space, so "a b:5" keeps "a b" as the host. The port reads digits up to
// the first non-digit: "12ab" gives 12 and "b" gives 0. With no port the result is 23, and an
// overlong number gives 99999.
TEST(TelnetDestination, SplitsAtColonThenSpace) {
  struct Case {
    const char* line;
    const char* host;
    uint32_t port;
  } cases[] = {
      {"host:2323", "host", 2323}, {"host 25", "host", 25},    {"host", "host", 23},
      {"a:b 7", "a", 0},           {"h:12ab", "h", 12},         {"h:999999999999", "h", 99999},
      {"a b:5", "a b", 5},
  };
  for (const Case& c : cases) {
    std::string host;
    uint32_t port = 0;
    CTelnetSession::ParseDestination(c.line, host, port);
    EXPECT_EQ(host, c.host) << c.line;
    EXPECT_EQ(port, c.port) << c.line;
  }
}

}  // namespace
