// How the FTP and POP3 gateways read the user command, the addresses of PORT
// and 227, and the login they send on.
#include <gtest/gtest.h>

#include "gateways/CFTPSession.h"
#include "gateways/CPOP3Session.h"

namespace {

TEST(FTPUserCommand, DestinationsAndRefusals) {
  struct Case {
    const char* line;
    uint32_t nonProxyAction;
    bool ok;
    const char* user;
    const char* host;
    uint32_t port;
    const char* description;
  } cases[] = {
      {"USER alice@ftp.example\r\n", 0, true, "alice", "ftp.example", 21, "FTP: alice at ftp.example"},
      {"user alice@ftp.example:2121 \r\n", 0, true, "alice", "ftp.example", 2121, "FTP: alice at ftp.example:2121"},
      {"USER alice@ftp.example:21\n", 0, true, "alice", "ftp.example", 21, "FTP: alice at ftp.example:21"},
      {"USERalice@h\r\n", 0, true, "alice", "h", 21, "FTP: alice at h"},
      {"USER a@b@c\r\n", 0, true, "a", "b@c", 21, "FTP: a at b@c"},
      {"USER alice\r\n", 1, true, "alice", "fixed.example", 2100, "FTP: alice at fixed.example:2100"},
      {"USER alice\r\n", 0, false, "", "", 0, ""},
      {"USER alice\r\n", 2, false, "", "", 0, ""},
      {"USER alice@h:0\r\n", 0, false, "", "", 0, ""},
      {"USER alice@h:65536\r\n", 0, false, "", "", 0, ""},
      {"USER alice@h:99999999999\r\n", 0, false, "", "", 0, ""},
      {"USER alice@h:\r\n", 0, false, "", "", 0, ""},
      {"USER alice@h:2x\r\n", 0, false, "", "", 0, ""},
      {"USER alice@\r\n", 0, false, "", "", 0, ""},
      {"USER\r\n", 0, false, "", "", 0, ""},
      {"US\r\n", 0, false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    CFTPSession::Destination d;
    ASSERT_EQ(CFTPSession::ParseUserCommand(c.line, c.nonProxyAction, "fixed.example", 2100, d), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(d.user, c.user) << c.line;
    EXPECT_EQ(d.host, c.host) << c.line;
    EXPECT_EQ(d.port, c.port) << c.line;
    EXPECT_EQ(d.description, c.description) << c.line;
  }
}

TEST(FTPAddresses, PortAndPassiveReplies) {
  std::string address;
  uint32_t port = 0;
  ASSERT_TRUE(CFTPSession::ParsePortCommand("PORT 10,0,0,5,4,1\r\n", address, port));
  EXPECT_EQ(address, "10.0.0.5");
  EXPECT_EQ(port, 1025u);
  ASSERT_TRUE(CFTPSession::ParsePassiveReply("227 Entering Passive Mode (192,168,1,2,255,255).\r\n", address, port));
  EXPECT_EQ(address, "192.168.1.2");
  EXPECT_EQ(port, 65535u);
  for (const char* line : {"PORT 10,0,0,5,4\r\n", "PORT 10,0,0,256,4,1\r\n", "PORT 10,0,0,5,4,1,2\r\n",
                           "PORT 10,0,0,5,4,-1\r\n", "PORT 1000,0,0,5,4,1\r\n", "PORT\r\n", "PORT ,,,,,\r\n"}) {
    EXPECT_FALSE(CFTPSession::ParsePortCommand(line, address, port)) << line;
  }
  for (const char* line : {"227 Entering Passive Mode 10,0,0,5,4,1\r\n", "227 (10,0,0,5,4,1\r\n", "227 (\r\n",
                           "227 (10,0,0,5,4,1000)\r\n", "227\r\n"}) {
    EXPECT_FALSE(CFTPSession::ParsePassiveReply(line, address, port)) << line;
  }
  EXPECT_EQ(CFTPSession::AddressNumbers("127.0.0.1", 1025), "127,0,0,1,4,1");
}

TEST(POP3UserCommand, DestinationsUpstreamsAndLogins) {
  using R = CPOP3Session::ParseResult;
  struct Case {
    const char* line;
    char separator;
    uint32_t connectMethod;
    uint32_t nonProxyAction;
    R result;
    const char* user;
    const char* host;
    uint32_t port;
    const char* description;
    const char* login;  // the login through an upstream gateway of the same kind
  } cases[] = {
      {"USER mike#mail.example\r\n", '#', 0, 0, R::kDestination, "mike", "mail.example", 110,
       "POP3: mike at mail.example", "USER mike#mail.example\r\n"},
      {"USER mike#mail.example:1110\r\n", '#', 0, 0, R::kDestination, "mike", "mail.example", 1110,
       "POP3: mike at mail.example:1110", "USER mike#mail.example:1110\r\n"},
      // Whatever the separator, the login upstream uses "#".
      {"USER mike%mail.example:1110\r\n", '%', 1, 0, R::kDestination, "mike", "mail.example", 1110,
       "POP3: mike at mail.example:1110", "USER mike#mail.example:1110\r\n"},
      {"USER mike\r\n", '#', 1, 0, R::kDestination, "mike", "", 0, "POP3: user mike piped through proxy",
       "USER mike\r\n"},
      {"USER mike\r\n", '#', 0, 1, R::kDestination, "mike", "fixed.example", 110, "POP3: mike at fixed.example",
       "USER mike#fixed.example\r\n"},
      {"USER mike\r\n", '#', 0, 0, R::kNonProxyRefused, "", "", 0, "", ""},
      {"USER mike\r\n", '#', 0, 2, R::kBad, "", "", 0, "", ""},
      {"USER mike#h:0\r\n", '#', 0, 0, R::kBad, "", "", 0, "", ""},
      {"USER mike#:110\r\n", '#', 0, 0, R::kBad, "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    CPOP3Session::Destination d;
    ASSERT_EQ(CPOP3Session::ParseUserCommand(c.line, c.separator, c.connectMethod, c.nonProxyAction,
                                             "fixed.example", 110, d),
              c.result)
        << c.line;
    if (c.result != R::kDestination) continue;
    EXPECT_EQ(d.user, c.user) << c.line;
    EXPECT_EQ(d.host, c.host) << c.line;
    EXPECT_EQ(d.port, c.port) << c.line;
    EXPECT_EQ(d.description, c.description) << c.line;
    EXPECT_EQ(CPOP3Session::LoginLine(1, d.user, d.host, d.port), c.login) << c.line;
    EXPECT_EQ(CPOP3Session::LoginLine(0, d.user, d.host, d.port), "USER " + d.user + "\r\n") << c.line;
  }
}

}  // namespace
