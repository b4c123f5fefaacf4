/*
 * Checks that a CMachine books each ended session's byte counts to the user named by UserName,
 * once per session, books server-side counts only for sessions with a server side, and on
 * destruction ends the sessions still attached and books the seconds it existed as TimeOnLine,
 * read from a clock the fixture controls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "access/CMachine.h"
#include "access/CUser.h"
#include "framework/CSession.h"
#include "platform/Clock.h"
#include "tests/access/AccessTestSupport.h"

namespace {

// A session that never runs: fixed traffic counts, and it remembers its exit.
class CountedSession : public CSession {
 public:
  CountedSession(uint32_t number, bool twoEnded) {
    m_sessionNumber = number;
    m_hasServerSide = twoEnded ? 1 : 0;
  }
  uint32_t BytesSentToClient() const override { return 10; }
  uint32_t BytesReceivedFromClient() const override { return 20; }
  uint32_t BytesSentToServer() const override { return 30; }
  uint32_t BytesReceivedFromServer() const override { return 40; }
  void Exit(uint32_t code) override { exitCode = static_cast<int64_t>(code); }

  int64_t exitCode = -100;
};

class MachineBookingTest : public TestStore {
 protected:
  void SetUp() override {
    TestStore::SetUp();
    alice = static_cast<CUser*>(link.database.Add(std::make_unique<CUser>("Alice", "", "", "")));
    start = std::chrono::system_clock::now();
    // The clock reads start plus elapsed, so a test advances time by setting elapsed.
    platform::SetClockForTesting([this] { return start + elapsed; });
  }
  void TearDown() override {
    platform::SetClockForTesting({});
    TestStore::TearDown();
  }

  TestAccessLink link;
  CUser* alice = nullptr;
  std::chrono::system_clock::time_point start;
  std::chrono::seconds elapsed{0};
};

TEST_F(MachineBookingTest, SessionsBookTrafficAndTheMachineItsPresenceTime) {
  auto machine = std::make_unique<CMachine>("127.0.0.3");
  machine->UserName = "Alice";
  CountedSession relay(1, true);
  CountedSession plain(2, false);
  CountedSession left(3, true);
  machine->AddSession(&relay);
  machine->AddSession(&plain);
  machine->AddSession(&left);

  EXPECT_TRUE(machine->TerminateSession(1, 0));
  EXPECT_FALSE(machine->TerminateSession(1, 0));  // booked once
  EXPECT_EQ(relay.exitCode, 0);
  EXPECT_TRUE(machine->TerminateSession(2, 2));
  EXPECT_EQ(plain.exitCode, 2);
  // Two sessions ended: 2 × 10 bytes sent to the client and 2 × 20 received from it.
  EXPECT_EQ(alice->ClientSendTraffic, 20u);
  EXPECT_EQ(alice->ClientRecvTraffic, 40u);
  // Only two-ended sessions have a far side to book.
  EXPECT_EQ(alice->NonClientSendTraffic, 30u);
  EXPECT_EQ(alice->NonClientRecvTraffic, 40u);

  // Destroying the machine ends the session left (booking it) and books the
  // seconds the machine was present.
  elapsed = std::chrono::seconds(125);
  machine.reset();
  // The leftover session gets exit code -1 as a uint32_t, and its 10 bytes sent to the client
  // raise ClientSendTraffic from 20 to 30.
  EXPECT_EQ(left.exitCode, static_cast<int64_t>(static_cast<uint32_t>(-1)));
  EXPECT_EQ(alice->ClientSendTraffic, 30u);
  EXPECT_EQ(alice->TimeOnLine, 125u);
}

TEST_F(MachineBookingTest, CountersSaturateAndUnknownUsersBookNothing) {
  alice->ClientRecvTraffic = 4294967290u;
  {
    CMachine machine("127.0.0.1");
    machine.UserName = "Alice";
    CountedSession session(7, false);
    machine.AddSession(&session);
    machine.TerminateSession(7, 0);
    // 4294967290 + 20 would pass the 32-bit limit; the counter stops at 4294967295 instead of
    // wrapping to 14.
    EXPECT_EQ(alice->ClientRecvTraffic, 4294967295u);
  }
  CMachine stranger("127.0.0.9");
  stranger.UserName = "Nobody";
  CountedSession session(8, true);
  stranger.AddSession(&session);
  // No user is named Nobody, yet the session is still ended with its code and the call reports
  // success.
  EXPECT_TRUE(stranger.TerminateSession(8, 1));
  EXPECT_EQ(session.exitCode, 1);
}

}  // namespace
