// Relays between two X1Sockets: splice and copy move the same bytes with the
// same counts and notifications, tell the end of the stream from nothing
// waiting, and a relay blocked on a peer that stopped reading ends when the
// socket is aborted from another thread.
#include "net/X1SocketRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "net/NetTestSupport.h"

using namespace nettest;

namespace {

class X1SocketRelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { DrainMessages(); }
};

std::string RandomBytes(size_t size) {
  std::mt19937 random(7);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

TEST_P(X1SocketRelayTest, MovesEveryByteCountsItAndTellsTheEnd) {
  const bool splice = GetParam();
  LoopbackPair left;   // peer: the client; server: the relay's client side
  LoopbackPair right;  // server: the relay's server side; peer: the origin
  left.server.SetEventMask(X1Socket::kSessionMask);
  left.server.EnableNotifications();
  right.server.SetEventMask(X1Socket::kSessionMask);
  right.server.EnableNotifications();
  X1SocketRelay relay(splice);
  const std::string data = RandomBytes(3 << 20);
  std::string arrived;
  std::thread client([&] {
    RawSend(left.peer, data);
    shutdown(left.peer, SHUT_WR);
  });
  std::thread origin([&] { arrived = RawRecv(right.peer, data.size(), 20000ms); });
  // Driven by the source's notifications alone: a relay that did not re-arm
  // it would stall here.
  const uint32_t handle = left.server.GetHandle();
  platform::Message message;
  while (!relay.SourceEnded()) {
    ASSERT_TRUE(NextMessage(message, 10000ms));
    if (message.wParam == handle) relay.Relay(left.server, right.server);
  }
  EXPECT_EQ(message.code, X1Socket::kMsgClose);
  client.join();
  origin.join();
  EXPECT_EQ(arrived.size(), data.size());
  EXPECT_TRUE(arrived == data);
  EXPECT_EQ(left.server.GetBytesReceived(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(right.server.GetBytesSent(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(relay.Splicing(), splice);
  // The other way through the same relay; nothing waiting is not an end.
  EXPECT_EQ(relay.Relay(right.server, left.server), 0);
  EXPECT_FALSE(relay.SourceEnded());
  RawSend(right.peer, "answer");
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, right.server.GetHandle(), 5000ms));
  EXPECT_EQ(relay.Relay(right.server, left.server), 6);
  EXPECT_EQ(RawRecv(left.peer, 6), "answer");
  EXPECT_EQ(left.server.GetBytesSent(), 6);
}

TEST_P(X1SocketRelayTest, ABlockedRelayEndsWhenItsSocketIsAborted) {
  LoopbackPair left;
  LoopbackPair right;  // its peer never reads
  X1SocketRelay relay(GetParam());
  std::atomic<bool> flooding{true};
  std::thread client([&] {
    const std::string block(256 << 10, 'f');
    while (flooding && send(left.peer, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  int code = -1;
  std::thread session([&] {
    try {
      for (;;) relay.Relay(left.server, right.server);
    } catch (const X1SocketException& e) {
      code = e.code;
    }
  });
  const auto blocked = [&] { return right.server.BlockedSince() != 0; };
  ASSERT_TRUE(PumpUntil(blocked, 20000ms));
  right.server.Abort();
  session.join();
  flooding = false;
  left.server.Close();
  client.join();
  EXPECT_NE(code, -1);
  EXPECT_EQ(right.server.BlockedSince(), 0u);
  // Aborting a closed socket does nothing.
  right.server.Close();
  right.server.Abort();
}

INSTANTIATE_TEST_SUITE_P(SpliceAndCopy, X1SocketRelayTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Splice" : "Copy"; });

}  // namespace
