// The exact line layouts of the service and audit writers, and the session's
// end-once rule and idle deadline.
#include <gtest/gtest.h>

#include "framework/CService.h"
#include "framework/CSession.h"
#include "platform/Clock.h"

namespace {

// Counts its Exit calls and keeps the last code; 99 is the start value, so a code that is never
// set shows up.
class CountingSession : public CSession {
 public:
  void Exit(uint32_t code) override {
    ++exits;
    lastCode = code;
  }
  int exits = 0;
  uint32_t lastCode = 99;
};

TEST(SessionLog, ServiceAndAuditLineLayouts) {
  CSession s;
  s.m_clientAddress = "127.0.0.1";
  s.m_userName = "Guest";
  s.m_sessionNumber = 42;
  s.m_description = "Telnet: host:2323";
  const std::string t = "01/02/03 04:05:06";
  // The service line starts with the time, client address, user name and the session number padded
  // to ten digits, each tab-separated; 42 becomes 0000000042.
  const std::string head = t + "\t127.0.0.1\tGuest\t0000000042\t";
  EXPECT_EQ(s.ServiceLogLine(2, t, "why"), head + "Failed authorisation:\twhy\r\n");
  EXPECT_EQ(s.ServiceLogLine(4, t, ""), head + "Created:\tTelnet: host:2323\r\n");
  EXPECT_EQ(s.ServiceLogLine(8, t, ""), head + "Requested:\tTelnet: host:2323\r\n");
  EXPECT_EQ(s.ServiceLogLine(16, t, ""), head + "Traffic\t 0\t0\t0\t0\t0s\r\n");
  EXPECT_EQ(s.ServiceLogLine(32, t, "exit code 2"), head + "Terminated exit code 2\r\n");
  EXPECT_EQ(s.ServiceLogLine(128, t, "bad"), head + "Error:\tbad\r\n");
  EXPECT_EQ(s.ServiceLogLine(512, t, "dbg"), head + "Debug:\tdbg\r\n");
  // Flag 64 produces no service line, so a caller writes nothing for it.
  EXPECT_EQ(s.ServiceLogLine(64, t, "x"), "");

  // The audit line leaves out the user name; its flag values differ from the service writer's, and
  // flag 128 produces nothing here.
  const std::string audit = t + "\t127.0.0.1\t0000000042\t";
  EXPECT_EQ(s.AuditLogLine(1, t, ""), audit + "Logged in\r\n");
  EXPECT_EQ(s.AuditLogLine(2, t, ""), audit + "Logged out\r\n");
  EXPECT_EQ(s.AuditLogLine(4, t, "msg"), audit + "msg\r\n");
  EXPECT_EQ(s.AuditLogLine(8, t, "why"), audit + "Failed authorisation:\twhy\r\n");
  EXPECT_EQ(s.AuditLogLine(16, t, ""), audit + "Created\tTelnet: host:2323\r\n");
  EXPECT_EQ(s.AuditLogLine(32, t, ""), audit + "Requested\tTelnet: host:2323\r\n");
  EXPECT_EQ(s.AuditLogLine(64, t, ""), audit + "Traffic\t 0\t0\t0\t0\t0s\r\n");
  EXPECT_EQ(s.AuditLogLine(256, t, "exit code 0"), audit + "Terminated exit code 0\r\n");
  EXPECT_EQ(s.AuditLogLine(128, t, "x"), "");
}

TEST(SessionLog, ServiceLines) {
  const std::string t = "01/02/03 04:05:06";
  // Service-level lines carry only the time and the text; flag 2 yields an empty line.
  EXPECT_EQ(CService::FormatLogLine(1, t, "x"), t + "\tConfiguration changed\tx\r\n");
  EXPECT_EQ(CService::FormatLogLine(64, t, "Service started"), t + "\tService started\r\n");
  EXPECT_EQ(CService::FormatLogLine(128, t, "e"), t + "\tError:\te\r\n");
  EXPECT_EQ(CService::FormatLogLine(2, t, "e"), "");
}

// Only the first End reaches Exit, with that first call's code; the second End does nothing.
TEST(Session, EndActsOnceWithTheFirstCode) {
  CountingSession s;
  s.End(2);
  s.End(0);
  EXPECT_EQ(s.exits, 1);
  EXPECT_EQ(s.lastCode, 2u);
}

TEST(Session, IdleOnlyPastTheDeadlineAndOnlyWithTimeOutsOn) {
  CountingSession s;
  // A zero timeout with a 5 ms sleep puts the session past its deadline, and CheckTimeout then
  // ends it with code 2. With time-outs off it is never idle, and a deadline of 60 is not yet
  // reached.
  s.SetTimeout(true, 0);
  platform::Sleep(5);
  EXPECT_TRUE(s.IsIdle());
  s.CheckTimeout();
  EXPECT_EQ(s.lastCode, 2u);

  CountingSession off;
  off.SetTimeout(false, 0);
  platform::Sleep(5);
  EXPECT_FALSE(off.IsIdle());
  CountingSession later;
  later.SetTimeout(true, 60);
  EXPECT_FALSE(later.IsIdle());
}

}  // namespace
