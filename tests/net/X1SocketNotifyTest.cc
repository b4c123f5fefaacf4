// Routing of socket events: to the registering thread as messages, to
// callbacks on the window thread, through waiting reads and back, and many
// connections at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "net/NetTestSupport.h"
#include "net/X1Socket.h"
#include "net/X1SocketReactor.h"
#include "platform/Thread.h"

using namespace nettest;

namespace {

class X1SocketNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { DrainMessages(); }
};

// Counts messages of one code for a handle until the time-out.
int CountMessages(uint32_t code, uint32_t handle, std::chrono::milliseconds window) {
  int count = 0;
  const auto deadline = Clock::now() + window;
  platform::Message message;
  while (Clock::now() < deadline) {
    if (NextMessage(message, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) &&
        message.code == code && message.wParam == handle) {
      ++count;
    }
  }
  return count;
}

TEST_F(X1SocketNotifyTest, ReadIsReportedAgainOnlyAfterARecvAndCloseOnceAfterTheData) {
  LoopbackPair pair;
  pair.server.SetEventMask(X1Socket::kSessionMask);
  pair.server.EnableNotifications();
  const uint32_t handle = pair.server.GetHandle();
  RawSend(pair.peer, "0123456789");
  platform::Message message;
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, handle, 5000ms, &message));
  EXPECT_EQ(message.lParam, 0u);
  // Not reading: not told again (no flood while data waits).
  EXPECT_EQ(CountMessages(X1Socket::kMsgRead, handle, 200ms), 0);
  char buffer[16];
  ASSERT_EQ(pair.server.Recv(buffer, 4), 4);
  // Part read: told again.
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, handle, 5000ms));
  pair.ClosePeer();
  // The close waits until the data has been read.
  EXPECT_EQ(CountMessages(X1Socket::kMsgClose, handle, 200ms), 0);
  EXPECT_EQ(pair.server.Recv(buffer, sizeof buffer), 6);
  EXPECT_TRUE(WaitMessage(X1Socket::kMsgClose, handle, 5000ms));
  EXPECT_EQ(pair.server.Recv(buffer, sizeof buffer), 0);
  EXPECT_EQ(CountMessages(X1Socket::kMsgClose, handle, 200ms), 0);  // once
}

// A read that takes everything queued re-arms without asking the system
// again: later data must still be told, and so must a close that came in
// the same report as the data.
TEST_F(X1SocketNotifyTest, AfterAReadThatEmptiedTheQueueNewDataAndACloseThatCameWithItAreTold) {
  LoopbackPair pair;
  pair.server.SetEventMask(X1Socket::kSessionMask);
  pair.server.EnableNotifications();
  const uint32_t handle = pair.server.GetHandle();
  char buffer[16];
  RawSend(pair.peer, "abc");
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, handle, 5000ms));
  ASSERT_EQ(pair.server.Recv(buffer, sizeof buffer), 3);
  EXPECT_EQ(CountMessages(X1Socket::kMsgRead, handle, 200ms), 0);  // nothing new: nothing told
  RawSend(pair.peer, "de");
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, handle, 5000ms));
  ASSERT_EQ(pair.server.Recv(buffer, sizeof buffer), 2);
  // Data and the end arrive before this thread looks: one report for both.
  RawSend(pair.peer, "fg");
  pair.ClosePeer();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(WaitMessage(X1Socket::kMsgRead, handle, 5000ms));
  ASSERT_EQ(pair.server.Recv(buffer, sizeof buffer), 2);
  EXPECT_TRUE(WaitMessage(X1Socket::kMsgClose, handle, 5000ms));
  EXPECT_EQ(CountMessages(X1Socket::kMsgClose, handle, 200ms), 0);
}

TEST_F(X1SocketNotifyTest, EventsReturnToTheCallerAfterAWaitingRead) {
  LoopbackPair pair;
  pair.server.SetEventMask(X1Socket::kSessionMask);
  pair.server.EnableNotifications();
  const uint32_t handle = pair.server.GetHandle();
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    RawSend(pair.peer, "HELO\r\n");
  });
  std::string line;
  EXPECT_EQ(pair.server.RecvLine(line, 5000), 6);
  writer.join();
  EXPECT_EQ(X1SocketReactor::Get().LookupThread(handle), platform::GetCurrentThreadId());
  DrainMessages();
  RawSend(pair.peer, "x");
  EXPECT_TRUE(WaitMessage(X1Socket::kMsgRead, handle, 5000ms));
  pair.ClosePeer();
  char buffer[4];
  EXPECT_EQ(pair.server.Recv(buffer, sizeof buffer), 1);
  EXPECT_TRUE(WaitMessage(X1Socket::kMsgClose, handle, 5000ms));
}

// A thread that only counts the read notifications of one handle; naps
// when told, so that events pile up in its set meanwhile.
class CountingThread : public platform::Thread {
 public:
  static constexpr uint32_t kNap = 0x7001;
  explicit CountingThread(uint32_t handle) : m_handle(handle) {}
  std::atomic<int> reads{0};

 protected:
  void OnThreadMessage(const platform::Message& message) override {
    if (message.code == X1Socket::kMsgRead && message.wParam == m_handle) ++reads;
    if (message.code == kNap) std::this_thread::sleep_for(std::chrono::milliseconds(message.wParam));
  }

 private:
  uint32_t m_handle;
};

// A handle that changes owner moves between the owners' wait sets: armed it
// is reported once, at one of them, however the move meets the report (before
// the data, racing it, while the old owner is busy); disarmed (reported, not
// yet read) the move itself reports nothing.
TEST_F(X1SocketNotifyTest, AHandleChangingOwnerIsReportedOnceWhereverTheMoveMeetsTheEvent) {
  LoopbackPair pair;
  const uint32_t handle = pair.server.GetHandle();
  CountingThread a(handle), b(handle);
  ASSERT_TRUE(a.CreateThread());
  ASSERT_TRUE(b.CreateThread());
  X1SocketReactor& reactor = X1SocketReactor::Get();
  reactor.RegisterThread(handle, a.ThreadId());
  pair.server.SetEventMask(X1Socket::kSessionMask);
  pair.server.EnableNotifications();
  CountingThread* owners[2] = {&a, &b};
  int owner = 0;
  const auto total = [&] { return a.reads.load() + b.reads.load(); };
  const auto move = [&] {
    owner = 1 - owner;
    reactor.RegisterThread(handle, owners[owner]->ThreadId());
  };
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    switch (round % 4) {
      case 0:  // moved while armed and idle
        move();
        RawSend(pair.peer, "x");
        break;
      case 1:  // moved as the data arrives
        RawSend(pair.peer, "x");
        move();
        break;
      case 2:  // moved while the old owner is busy and its set holds the report
        owners[owner]->PostThreadMessage(CountingThread::kNap, 5);
        RawSend(pair.peer, "x");
        std::this_thread::sleep_for(1ms);
        move();
        break;
      case 3:  // moved after the report, before the read that re-arms
        RawSend(pair.peer, "x");
        ASSERT_TRUE(PumpUntil([&] { return total() == round + 1; }, 5000ms)) << "round " << round;
        move();
        break;
    }
    ASSERT_TRUE(PumpUntil([&] { return total() == round + 1; }, 5000ms)) << "round " << round;
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(total(), round + 1) << "round " << round;
    char byte;
    ASSERT_EQ(pair.server.Recv(&byte, 1), 1);  // re-arms in the current owner's set
  }
  EXPECT_GT(a.reads.load(), 0);
  EXPECT_GT(b.reads.load(), 0);
  // The last owner is told of the next data, the other one is not.
  const int before[2] = {a.reads.load(), b.reads.load()};
  RawSend(pair.peer, "y");
  ASSERT_TRUE(PumpUntil([&] { return owners[owner]->reads == before[owner] + 1; }, 5000ms));
  EXPECT_EQ(owners[1 - owner]->reads.load(), before[1 - owner]);
  pair.server.Close();
  a.PostQuit();
  b.PostQuit();
  ASSERT_TRUE(a.WaitForEnd(5000ms));
  ASSERT_TRUE(b.WaitForEnd(5000ms));
}

// A session-like thread that owns a socket from its start and echoes.
class OwnerThread : public platform::Thread {
 public:
  OwnerThread(uint32_t handle, bool leaveAtOnce) : m_handle(handle), m_leaveAtOnce(leaveAtOnce) {}
  X1Socket socket;
  std::atomic<int> closes{0};

 protected:
  bool InitInstance() override {
    socket.Attach(m_handle);
    socket.SetEventMask(X1Socket::kSessionMask);
    socket.EnableNotifications();
    return !m_leaveAtOnce;  // an owner that ends without closing its socket
  }
  void OnThreadMessage(const platform::Message& message) override {
    if (message.wParam != socket.GetHandle()) return;
    if (message.code == X1Socket::kMsgRead) {
      char buffer[256];
      const int got = socket.Recv(buffer, sizeof buffer);
      if (got > 0) socket.Send(buffer, got);
    } else if (message.code == X1Socket::kMsgClose) {
      ++closes;
      socket.Close();
      PostQuit();
    }
  }

 private:
  uint32_t m_handle;
  bool m_leaveAtOnce;
};

struct Listener {
  X1Socket socket;
  Listener() {
    socket.Create(X1Socket::kStream);
    socket.Bind(0, "127.0.0.1");
    socket.Listen(5);
  }
  uint16_t Port() { return socket.GetLocalPort(); }
};

TEST_F(X1SocketNotifyTest, EventsReachTheOwningThreadAndAnEndedOwnerIsUnregistered) {
  Listener listener;
  const int peer = RawConnect(listener.Port());
  OwnerThread owner(listener.socket.Accept(), false);
  ASSERT_TRUE(owner.CreateThread());
  RawSend(peer, "echo");
  EXPECT_EQ(RawRecv(peer, 4), "echo");
  close(peer);
  ASSERT_TRUE(owner.WaitForEnd(5000ms));
  EXPECT_EQ(owner.closes.load(), 1);

  const int quiet = RawConnect(listener.Port());
  OwnerThread gone(listener.socket.Accept(), true);
  ASSERT_TRUE(gone.CreateThread());
  ASSERT_TRUE(gone.WaitForEnd(5000ms));
  const uint32_t handle = gone.socket.GetHandle();
  EXPECT_NE(X1SocketReactor::Get().LookupThread(handle), 0u);
  RawSend(quiet, "anyone?");
  EXPECT_TRUE(PumpUntil([&] { return X1SocketReactor::Get().LookupThread(handle) == 0; }, 5000ms));
  close(quiet);
}

class HandlerSocket : public X1Socket {
 public:
  std::atomic<int> received{0};
  void OnReceive() override {
    char buffer[64];
    received += Recv(buffer, sizeof buffer);
  }
};

TEST_F(X1SocketNotifyTest, CallbacksAndHandlersRunOnTheWindowThread) {
  static std::vector<std::pair<uint32_t, uint32_t>> calls;  // (event, thread)
  static X1Socket* seen = nullptr;
  calls.clear();
  X1Socket listener;
  listener.SetCallback(
      [](uint32_t userValue, X1Socket* socket, uint32_t event) {
        calls.emplace_back(event, platform::GetCurrentThreadId());
        seen = socket;
        EXPECT_EQ(userValue, 77u);
      },
      77);
  listener.Create(X1Socket::kStream);
  listener.SetEventMask(X1Socket::kEventAccept);
  listener.EnableNotifications();
  listener.Bind(0, "127.0.0.1");
  listener.Listen(5);
  const int peer = RawConnect(listener.GetLocalPort());
  ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }, 5000ms));
  EXPECT_EQ(calls[0].first, X1Socket::kEventAccept);
  EXPECT_EQ(calls[0].second, platform::GetCurrentThreadId());
  EXPECT_EQ(seen, &listener);

  // No callback: the virtual handler receives the event.
  HandlerSocket session;
  session.SetCallback(nullptr, 0);
  session.Attach(listener.Accept());
  X1SocketReactor::Get().Unregister(session.GetHandle());  // leave only an object entry
  X1SocketReactor::Get().RegisterObject(session.GetHandle(), &session);
  session.SetEventMask(X1Socket::kSessionMask);
  session.EnableNotifications();
  RawSend(peer, "twelve bytes");
  EXPECT_TRUE(PumpUntil([&] { return session.received == 12; }, 5000ms));

  // An event for an object whose handle has gone unregisters the handle; an
  // event with both parameters 0 is nothing.
  X1Socket closed;
  X1SocketReactor::Get().RegisterObject(4000, &closed);
  EXPECT_TRUE(X1Socket::DispatchWindowMessage({X1Socket::kMsgSocketEvent, 4000, X1Socket::kEventRead}));
  EXPECT_EQ(X1SocketReactor::Get().LookupObject(4000), nullptr);
  EXPECT_TRUE(X1Socket::DispatchWindowMessage({X1Socket::kMsgSocketEvent, 0, 0}));
  EXPECT_FALSE(X1Socket::DispatchWindowMessage({X1Socket::kMsgRead, 1, 0}));
  close(peer);
}

// Hands every readiness report on to the reactor, and runs `before` once
// when the first report of `handle` has been taken from the wait set and not
// yet handed on: what another thread does in that gap.
class GapHandler : public platform::MessageQueue::WatchHandler {
 public:
  GapHandler(uint32_t handle, std::function<void()> before) : m_handle(handle), m_before(std::move(before)) {
    platform::MessageQueue::SetWatchHandler(this);
  }
  ~GapHandler() override { platform::MessageQueue::SetWatchHandler(&X1SocketReactor::Get()); }
  void OnReady(platform::MessageQueue& queue, uint64_t data, uint32_t events,
               std::vector<platform::Message>& out) override {
    if (static_cast<uint32_t>(data) == m_handle && m_before) {
      std::exchange(m_before, nullptr)();
      handedOn = true;
    }
    X1SocketReactor::Get().OnReady(queue, data, events, out);
  }
  void OnQueueClosed(platform::MessageQueue& queue) override { X1SocketReactor::Get().OnQueueClosed(queue); }
  bool handedOn = false;

 private:
  uint32_t m_handle;
  std::function<void()> m_before;
};

// A listener made on a session thread (a console moving a service): enabled
// before it listens, it is reported hung up at once on the window thread;
// when that report is handed on only after the session thread's Listen has
// re-armed it, the listener must still be told of its connections.
TEST_F(X1SocketNotifyTest, AStaleHangUpReportDoesNotDisarmAListenerThatListensMeanwhile) {
  static std::atomic<int> accepts{0};
  accepts = 0;
  X1Socket listener;
  listener.SetCallback([](uint32_t, X1Socket*, uint32_t event) { accepts += event == X1Socket::kEventAccept; }, 0);
  listener.Create(X1Socket::kStream);
  GapHandler gap(listener.GetHandle(), [&] {
    std::thread session([&] {
      listener.Bind(0, "127.0.0.1");
      listener.Listen(5);
    });
    session.join();
  });
  listener.SetEventMask(X1Socket::kEventAccept);
  listener.EnableNotifications();
  ASSERT_TRUE(PumpUntil([&] { return gap.handedOn; }, 5000ms));
  const int peer = RawConnect(listener.GetLocalPort());
  EXPECT_TRUE(PumpUntil([&] { return accepts > 0; }, 5000ms));
  close(peer);
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

// A self-owned session: echoes, closes on the close event and ends.
class EchoSession : public platform::Thread {
 public:
  EchoSession(uint32_t handle, std::atomic<int>* ended) : m_handle(handle), m_ended(ended) {}
  ~EchoSession() override { ++*m_ended; }

 protected:
  bool InitInstance() override {
    m_socket.Attach(m_handle);
    m_socket.SetEventMask(X1Socket::kSessionMask);
    m_socket.EnableNotifications();
    return true;
  }
  void OnThreadMessage(const platform::Message& message) override {
    if (message.code == X1Socket::kMsgRead) {
      char buffer[64];
      const int got = m_socket.Recv(buffer, sizeof buffer);
      if (got > 0) m_socket.Send(buffer, got);
    } else if (message.code == X1Socket::kMsgClose) {
      m_socket.Close();
      PostQuit();
    }
  }

 private:
  X1Socket m_socket;
  uint32_t m_handle;
  std::atomic<int>* m_ended;
};

struct ManyConnections {
  static constexpr int kCount = 2000;
  X1Socket listener;
  std::vector<std::unique_ptr<X1Socket>> callbackSockets;
  int accepted = 0;
  int callbackClosed = 0;
  std::atomic<int> sessionsEnded{0};
};
ManyConnections* g_many = nullptr;

// Callback sockets echo on the window thread and close on the close event.
void EchoCallback(uint32_t index, X1Socket* socket, uint32_t event) {
  if (event == X1Socket::kEventRead) {
    char buffer[64];
    const int got = socket->Recv(buffer, sizeof buffer);
    if (got > 0) socket->Send(buffer, got);
  } else if (event == X1Socket::kEventClose) {
    socket->Close();
    ++g_many->callbackClosed;
  }
  (void)index;
}

// Every other connection gets a session thread; the rest a callback.
void AcceptCallback(uint32_t, X1Socket* listener, uint32_t event) {
  if (event != X1Socket::kEventAccept) return;
  const uint32_t handle = listener->Accept();
  const int index = g_many->accepted++;
  if (index % 2 == 0) {
    platform::Thread::Start(std::make_unique<EchoSession>(handle, &g_many->sessionsEnded));
  } else {
    auto socket = std::make_unique<X1Socket>();
    socket->SetCallback(EchoCallback, static_cast<uint32_t>(index));
    socket->Attach(handle);
    socket->SetEventMask(X1Socket::kSessionMask);
    socket->EnableNotifications();
    g_many->callbackSockets.push_back(std::move(socket));
  }
}

TEST_F(X1SocketNotifyTest, TwoThousandConnectionsAreServedAndLeaveNothingBehind) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, 4100u) << "needs two descriptors per connection";

  { X1Socket warmUp; }  // the reactor and notification thread exist from here on
  const int descriptorsBefore = OpenDescriptors();
  const int threadsBefore = platform::Thread::LiveThreadCount();
  {
    ManyConnections many;
    g_many = &many;
    many.listener.SetCallback(AcceptCallback, 0);
    many.listener.Create(X1Socket::kStream);
    many.listener.SetEventMask(X1Socket::kEventAccept);
    many.listener.EnableNotifications();
    many.listener.Bind(0, "127.0.0.1");
    many.listener.Listen(4096);
    const uint16_t port = many.listener.GetLocalPort();

    std::vector<int> clients;
    std::atomic<bool> clientsDone{false};
    std::atomic<int> echoed{0};
    std::thread driver([&] {
      for (int i = 0; i < ManyConnections::kCount; ++i) {
        const int fd = RawConnect(port);
        if (fd < 0) break;
        clients.push_back(fd);
      }
      // All are open at once before any is closed.
      for (size_t i = 0; i < clients.size(); ++i) RawSend(clients[i], "ping" + std::to_string(i % 10));
      for (size_t i = 0; i < clients.size(); ++i) {
        if (RawRecv(clients[i], 5, 10000ms) == "ping" + std::to_string(i % 10)) ++echoed;
      }
      for (const int fd : clients) close(fd);
      clientsDone = true;
    });
    const bool finished = PumpUntil(
        [&] {
          return clientsDone && many.callbackClosed == ManyConnections::kCount / 2 &&
                 many.sessionsEnded == ManyConnections::kCount / 2;
        },
        120000ms);
    if (!finished) clientsDone.wait(false);
    driver.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(clients.size(), static_cast<size_t>(ManyConnections::kCount));
    EXPECT_EQ(many.accepted, ManyConnections::kCount);
    EXPECT_EQ(echoed.load(), ManyConnections::kCount);
    ASSERT_TRUE(PumpUntil([&] { return platform::Thread::LiveThreadCount() == threadsBefore; }, 10000ms));
    g_many = nullptr;
  }
  // Parked threads let go of the wait sets they kept once they find no new
  // session for a moment.
  EXPECT_TRUE(PumpUntil([&] { return OpenDescriptors() == descriptorsBefore; }, 10000ms));
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  EXPECT_EQ(platform::Thread::LiveThreadCount(), threadsBefore);
}

}  // namespace
