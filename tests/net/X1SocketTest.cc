// Connection set-up, non-waiting reads and writes, the waiting reads and the
// failures of X1Socket, over loopback.
#include "net/X1Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "net/NetTestSupport.h"
#include "net/X1SocketNotifyThread.h"
#include "net/X1SocketReactor.h"

using namespace nettest;

namespace {

class X1SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { DrainMessages(); }
};

template <class F>
int CodeOf(F&& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const X1SocketException& e) {
    if (message) *message = e.message;
    return e.code;
  }
  return -1;
}

// A listener whose owner never asked for notifications is blocking: Accept
// waits for the client rather than failing because it came first.
TEST_F(X1SocketTest, AcceptOnABlockingListenerWaitsForTheClient) {
  X1Socket listener;
  listener.Create(X1Socket::kStream);
  listener.Bind(0, "127.0.0.1");
  listener.Listen(5);
  const uint16_t port = listener.GetLocalPort();
  int peer = -1;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer = RawConnect(port);
  });
  X1Socket server;
  EXPECT_NO_THROW(server.Attach(listener.Accept()));
  late.join();
  EXPECT_NE(server.GetHandle(), X1Socket::kInvalidSocket);
  if (peer >= 0) close(peer);
}

TEST_F(X1SocketTest, ReadsNeverWaitAndEmptySendTouchesNothing) {
  LoopbackPair pair;
  char buffer[16];
  EXPECT_EQ(pair.server.Recv(buffer, sizeof buffer), 0);
  EXPECT_EQ(pair.server.Peek(buffer, sizeof buffer), 0);
  EXPECT_EQ(pair.server.Send("x", 0), 0);
  EXPECT_EQ(pair.server.GetBytesSent(), 0);

  X1Socket datagram;
  datagram.Create(X1Socket::kDatagram);
  datagram.Bind(0, "127.0.0.1");
  std::string host = "unchanged";
  uint16_t port = 1;
  EXPECT_EQ(datagram.RecvFrom(buffer, sizeof buffer, host, port), 0);
  EXPECT_EQ(host, "unchanged");
}

TEST_F(X1SocketTest, StreamAndDatagramRoundTripWithAddressesAndCounters) {
  LoopbackPair pair;
  EXPECT_EQ(pair.server.GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(pair.server.GetLocalPort(), pair.listener.GetLocalPort());
  EXPECT_EQ(pair.server.GetPeerAddress(), "127.0.0.1");
  sockaddr_in name{};
  socklen_t length = sizeof name;
  getsockname(pair.peer, reinterpret_cast<sockaddr*>(&name), &length);
  EXPECT_EQ(pair.server.GetPeerPort(), ntohs(name.sin_port));

  EXPECT_EQ(pair.server.Send("hello", 5), 5);
  EXPECT_EQ(RawRecv(pair.peer, 5), "hello");
  RawSend(pair.peer, "world!");
  char buffer[16] = {};
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Available() == 6; }, 5000ms));
  EXPECT_EQ(pair.server.Peek(buffer, 3), 3);
  EXPECT_EQ(pair.server.Recv(buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "world!");
  EXPECT_EQ(pair.server.GetBytesSent(), 5);
  EXPECT_EQ(pair.server.GetBytesReceived(), 6);  // the peek is not counted

  X1Socket a, b;
  a.Create(X1Socket::kDatagram);
  a.Bind(0, "127.0.0.1");
  b.Create(X1Socket::kDatagram);
  b.Bind(0, "127.0.0.1");
  EXPECT_EQ(b.SendTo("dgram", 5, a.GetLocalPort(), "127.0.0.1"), 5);
  std::string host;
  uint16_t port = 0;
  int got = 0;
  ASSERT_TRUE(PumpUntil([&] { return (got = a.RecvFrom(buffer, sizeof buffer, host, port)) > 0; }, 5000ms));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "dgram");
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, b.GetLocalPort());
}

TEST_F(X1SocketTest, PrintfCutsOverlongOutputAndSendFileSendsTheWholeFile) {
  LoopbackPair pair;
  const std::string big(10000, 'p');
  EXPECT_EQ(pair.server.Printf("%s|%d", big.c_str(), 7), X1Socket::kPrintfBufferSize - 1);
  EXPECT_EQ(RawRecv(pair.peer, X1Socket::kPrintfBufferSize - 1), big.substr(0, X1Socket::kPrintfBufferSize - 1));
  EXPECT_EQ(pair.server.Printf("n=%d\r\n", 42), 6);
  EXPECT_EQ(RawRecv(pair.peer, 6), "n=42\r\n");

  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  fwrite(content.data(), 1, content.size(), file);
  fflush(file);
  std::string received;
  std::thread reader([&] { received = RawRecv(pair.peer, content.size(), 10000ms); });
  pair.server.SendFile(fileno(file));  // from the start, although the file position is at its end
  reader.join();
  fclose(file);
  EXPECT_EQ(received, content);
}

TEST_F(X1SocketTest, RecvLineTakesOneLineAndLeavesTheRestQueued) {
  LoopbackPair pair;
  RawSend(pair.peer, "abc\r\ndef");
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Available() == 8; }, 5000ms));
  std::string line;
  EXPECT_EQ(pair.server.RecvLine(line, 2000), 5);
  EXPECT_EQ(line, "abc\r\n");
  char rest[8];
  EXPECT_EQ(pair.server.Recv(rest, sizeof rest), 3);
  EXPECT_EQ(std::string(rest, 3), "def");
}

TEST_F(X1SocketTest, RecvLineGathersALineSplitOverManySmallWrites) {
  LoopbackPair pair;
  pair.server.SetEventMask(X1Socket::kSessionMask);
  pair.server.EnableNotifications();
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += std::string(100, static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    for (size_t i = 0; i < expected.size(); i += 100) {
      RawSend(pair.peer, expected.substr(i, 100));
      std::this_thread::sleep_for(2ms);
    }
    RawSend(pair.peer, "\nNEXT");
  });
  std::string line;
  const int length = pair.server.RecvLine(line, 10000);
  writer.join();
  EXPECT_EQ(length, 3001);
  EXPECT_EQ(line, expected + "\n");
  // The bytes after the line feed stay queued and are reported to this
  // thread again, now that the wait is over.
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, pair.server.GetHandle(), 5000ms));
  char rest[8];
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Available() == 4; }, 5000ms));
  EXPECT_EQ(pair.server.Recv(rest, sizeof rest), 4);
}

TEST_F(X1SocketTest, PeerCloseEndsWaitingReadsEarlyAndLeavesCloseInTheQueue) {
  {
    LoopbackPair pair;
    pair.server.SetEventMask(X1Socket::kSessionMask);
    pair.server.EnableNotifications();
    const uint32_t handle = pair.server.GetHandle();
    std::thread closer([&] {
      RawSend(pair.peer, "ab");
      // The close comes while the read waits.
      EXPECT_TRUE(WaitUntilReadWaits(handle, 10000ms));
      pair.ClosePeer();
    });
    std::string line;
    const auto start = Clock::now();
    const int length = pair.server.RecvLine(line, 30000);
    closer.join();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(line, "ab");
    EXPECT_TRUE(WaitMessage(X1Socket::kMsgClose, pair.server.GetHandle(), 5000ms));
  }
  {
    LoopbackPair pair;
    pair.server.DisableNotifications();  // the wait restores this state
    const uint32_t handle = pair.server.GetHandle();
    std::thread closer([&] {
      RawSend(pair.peer, "1234");
      EXPECT_TRUE(WaitUntilReadWaits(handle, 10000ms));
      pair.ClosePeer();
    });
    char buffer[10];
    const auto start = Clock::now();
    EXPECT_EQ(pair.server.RecvFixedAmount(buffer, 10, 30000), 4);
    closer.join();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(std::string(buffer, 4), "1234");
    EXPECT_FALSE(pair.server.IsArmed());
    EXPECT_TRUE(WaitMessage(X1Socket::kMsgClose, pair.server.GetHandle(), 5000ms));
    EXPECT_EQ(pair.server.RecvFixedAmount(buffer, 0, 30000), 0);
  }
}

TEST_F(X1SocketTest, CloseFromAnotherThreadEndsAWaitingRead) {
  LoopbackPair pair;
  const uint32_t handle = pair.server.GetHandle();
  std::thread closer([&] {
    EXPECT_TRUE(WaitUntilReadWaits(handle, 10000ms));
    pair.server.Close();
  });
  std::string line;
  const auto start = Clock::now();
  EXPECT_EQ(pair.server.RecvLine(line, 30000), 0);
  closer.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(WaitMessage(X1Socket::kMsgClose, handle, 5000ms));
}

// Regression: Close woke the waiting reader before it gave up the handle, so
// the woken owner's own Close could close the descriptor too, and with it
// whatever had been given the number in between.
TEST_F(X1SocketTest, ACloseRacingAWaitingReadClosesTheDescriptorOnce) {
  for (int round = 0; round < 200; ++round) {
    LoopbackPair pair;
    std::atomic<bool> waiting{false};
    int sentinel = -1;
    std::string failure;
    std::thread owner([&] {
      waiting = true;
      std::string line;
      try {
        pair.server.RecvLine(line, 10000);
        // The owner's close handling, as a session's would run it.
        pair.server.Close();
      } catch (const X1SocketException& e) {
        failure = e.message;
      }
      // Takes the lowest free number: the socket's own, if it was closed here.
      sentinel = dup(STDERR_FILENO);
    });
    // Close ends a read that waits; one still setting out may meet a closed
    // handle instead, which is the caller's affair.
    const uint32_t handle = pair.server.GetHandle();
    const uint32_t notify = X1SocketReactor::Get().NotifyThread().ThreadId();
    while (!waiting || X1SocketReactor::Get().LookupThread(handle) != notify) std::this_thread::yield();
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
    try {
      pair.server.Close();
    } catch (const X1SocketException& e) {
      failure = e.message;
    }
    owner.join();
    EXPECT_EQ(failure, "") << "round " << round;
    EXPECT_NE(fcntl(sentinel, F_GETFD), -1) << "round " << round << ": the sentinel was closed";
    close(sentinel);
    if (HasFailure()) break;
  }
}

TEST_F(X1SocketTest, WaitingReadsTimeOutWithCodeZeroAndTheirText) {
  LoopbackPair pair;
  RawSend(pair.peer, "no line feed");
  std::string message;
  std::string line;
  EXPECT_EQ(CodeOf([&] { pair.server.RecvLine(line, 200); }, &message), 0);
  EXPECT_EQ(message, "Timeout in recvline function");
  char buffer[100];
  EXPECT_EQ(CodeOf([&] { pair.server.RecvFixedAmount(buffer, 100, 200); }, &message), 0);
  EXPECT_EQ(message, "Timeout in RecvFixedAmount function");
  // After a time-out the handle's events are this thread's again.
  pair.server.SetEventMask(X1Socket::kSessionMask);
  pair.server.EnableNotifications();
  DrainMessages();
  RawSend(pair.peer, "more");
  EXPECT_TRUE(WaitMessage(X1Socket::kMsgRead, pair.server.GetHandle(), 5000ms));
}

TEST_F(X1SocketTest, FailuresCarryTheirCodesAndTexts) {
  // A port that nothing listens on: bound once, then released.
  uint16_t freePort = 0;
  {
    X1Socket probe;
    probe.Create(X1Socket::kStream);
    probe.Bind(0, "127.0.0.1");
    freePort = probe.GetLocalPort();
  }
  std::string message;
  X1Socket refused;
  refused.Create(X1Socket::kStream);
  EXPECT_EQ(CodeOf([&] { refused.Connect("127.0.0.1", freePort); }, &message), 10061);
  EXPECT_EQ(message, "Connection refused by Remote Host");
  EXPECT_FALSE(refused.IsConnected());

  // A label longer than 63 characters cannot be put into a query, so the
  // look-up fails without any traffic.
  const std::string badHost = std::string(70, 'h') + ".invalid";
  X1Socket unresolved;
  unresolved.Create(X1Socket::kStream);
  EXPECT_EQ(CodeOf([&] { unresolved.Connect(badHost, 80); }, &message), 10022);
  EXPECT_EQ(message, "Host name lookup for '" + badHost + "' failed");

  X1Socket named;
  named.Create(X1Socket::kStream);
  EXPECT_EQ(CodeOf([&] { named.Bind(0, "localhost"); }), 10022);

  X1Socket taken;
  taken.Create(X1Socket::kStream);
  EXPECT_EQ(CodeOf([&] { taken.Bind(freePort, "127.0.0.1"); }), -1);
  taken.Listen(1);
  X1Socket second;
  second.Create(X1Socket::kStream);
  EXPECT_EQ(CodeOf([&] { second.Bind(freePort, "127.0.0.1"); }, &message), 10048);
  EXPECT_EQ(message, "Socket Error 10048");
  // The object stays usable for Close after a failure.
  second.Close();
  EXPECT_EQ(second.GetHandle(), X1Socket::kInvalidSocket);
}

// A loopback port whose connects never finish: its listener's queue is full
// and never accepted from, so further handshakes go unanswered.
struct BlackHole {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> fillers;
  uint16_t port = 0;
  bool works = false;

  BlackHole() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers.push_back(fd);
    }
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd entry{probe, POLLOUT, 0};
    works = poll(&entry, 1, 500) == 0;
    close(probe);
  }
  ~BlackHole() {
    for (int fd : fillers) close(fd);
    close(listener);
  }
};

TEST_F(X1SocketTest, ConnectsGiveUpAtTheDeadlineAndWhenTheClientGoes) {
  BlackHole hole;
  if (!hole.works) GTEST_SKIP() << "the system answers connects past a full queue";
  const uint32_t saved = X1Socket::GetDefaultConnectTimeout();
  struct Restore {
    uint32_t value;
    ~Restore() { X1Socket::SetDefaultConnectTimeout(value); }
  } restore{saved};
  std::string message;

  X1Socket::SetDefaultConnectTimeout(300);
  X1Socket late;
  late.Create(X1Socket::kStream);
  EXPECT_EQ(CodeOf([&] { late.Connect("127.0.0.1", hole.port); }, &message), 10060);
  EXPECT_EQ(message, "Connection to Remote Host timed out");
  EXPECT_EQ(late.BlockedSince(), 0u);

  // A client that only ended its input may still want the answer: the
  // connect goes on to its deadline unless told that an end of input ends it.
  LoopbackPair halfClosed;
  shutdown(halfClosed.peer, SHUT_WR);
  X1Socket waits;
  waits.Create(X1Socket::kStream);
  waits.WatchClientWhileConnecting(halfClosed.server.GetHandle(), false);
  EXPECT_EQ(CodeOf([&] { waits.Connect("127.0.0.1", hole.port); }), 10060);
  X1Socket::SetDefaultConnectTimeout(60000);
  X1Socket ends;
  ends.Create(X1Socket::kStream);
  ends.WatchClientWhileConnecting(halfClosed.server.GetHandle(), true);
  EXPECT_EQ(CodeOf([&] { ends.Connect("127.0.0.1", hole.port); }, &message), 0);
  EXPECT_EQ(message, X1Socket::ClientGoneText());

  // A client that is gone ends the connect whichever way, also while it waits.
  LoopbackPair gone;
  X1Socket abandoned;
  abandoned.Create(X1Socket::kStream);
  abandoned.WatchClientWhileConnecting(gone.server.GetHandle(), false);
  std::thread resetter([&] {
    std::this_thread::sleep_for(100ms);
    gone.ResetPeer();
  });
  EXPECT_EQ(CodeOf([&] { abandoned.Connect("127.0.0.1", hole.port); }), 0);
  resetter.join();
  // The watch was for that connect only: a connect elsewhere is unaffected.
  LoopbackPair other;
  abandoned.Create(X1Socket::kStream);
  EXPECT_EQ(CodeOf([&] { abandoned.Connect("127.0.0.1", other.listener.GetLocalPort()); }), -1);
}

TEST_F(X1SocketTest, PeerResetMidTransferEndsInCloseAndAResetOnWrite) {
  LoopbackPair pair;
  pair.server.SetEventMask(X1Socket::kSessionMask);
  pair.server.EnableNotifications();
  RawSend(pair.peer, std::string(1000, 'r'));
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, pair.server.GetHandle(), 5000ms));
  pair.ResetPeer();
  // What arrived before the reset is either still delivered or the read
  // reports the reset; nothing else.
  char buffer[4000];
  const int code = CodeOf([&] { EXPECT_EQ(pair.server.Recv(buffer, sizeof buffer), 1000); });
  EXPECT_TRUE(code == -1 || code == 10054) << code;
  EXPECT_TRUE(WaitMessage(X1Socket::kMsgClose, pair.server.GetHandle(), 5000ms));
  std::string message;
  EXPECT_EQ(CodeOf([&] { pair.server.Send(buffer, sizeof buffer); }, &message), 10054);
  EXPECT_EQ(message, "Connection Reset by Remote Host");
}

TEST_F(X1SocketTest, AHundredMegabyteLineEndsAtTheCapWithoutGrowing) {
  LoopbackPair pair;
  std::atomic<size_t> written{0};
  std::thread flood([&] {
    const std::string block(64 * 1024, 'z');
    const int fd = pair.peer;
    while (written < 100u * 1024 * 1024) {
      const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the receiving side has closed
      written += static_cast<size_t>(n);
    }
  });
  std::string line;
  std::string message;
  EXPECT_EQ(CodeOf([&] { pair.server.RecvLine(line, 30000); }, &message), 10040);
  EXPECT_LE(line.size(), X1Socket::kMaxLineLength);
  EXPECT_GT(line.size(), X1Socket::kMaxLineLength - 256);
  pair.server.Close();  // ends the flood
  flood.join();
  EXPECT_LT(written.load(), 100u * 1024 * 1024);
}

TEST_F(X1SocketTest, OverlappedWriteToAPeerThatNeverReadsEndsWith10060) {
  X1Socket::SetDefaultIOMode(X1Socket::kOverlappedMode);
  LoopbackPair pair;
  X1Socket::SetDefaultIOMode(X1Socket::kDirectMode);
  ASSERT_EQ(pair.server.GetIOMode(), X1Socket::kOverlappedMode);
  // Fill both ends' buffers behind the object's back, then write 100 bytes:
  // the limit is 10 s + 10 ms per byte.
  const int fd = static_cast<int>(pair.server.GetHandle());
  const std::string block(64 * 1024, 'w');
  while (send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  const auto start = Clock::now();
  EXPECT_EQ(CodeOf([&] { pair.server.Send(block.data(), 100); }), 10060);
  EXPECT_GE(Clock::now() - start, 11s);
}

}  // namespace
