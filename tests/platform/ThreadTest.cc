#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"

using namespace std::chrono_literals;
using platform::Message;

namespace {

class Recorder : public platform::Thread {
 public:
  std::vector<uint32_t> codes;
  bool initResult = true;
  std::atomic<bool> exited{false};
  platform::Event sawFive{true, false};

 protected:
  bool InitInstance() override { return initResult; }
  void OnThreadMessage(const Message& m) override {
    codes.push_back(m.code);
    if (m.code == 5) sawFive.Set();
  }
  int ExitInstance() override {
    exited = true;
    return 0;
  }
};

class SelfOwned : public platform::Thread {
 public:
  explicit SelfOwned(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  ~SelfOwned() override { ++*m_destroyed; }

 private:
  std::atomic<int>* m_destroyed;
};

class TimerThread : public platform::Thread {
 public:
  std::atomic<int> ticks{0};
  uint32_t timerId = 0;

 protected:
  bool InitInstance() override {
    timerId = SetTimer(10);
    return true;
  }
  void OnThreadMessage(const Message& m) override {
    if (m.code == platform::kTimerMessage && m.wParam == timerId && ++ticks == 3) KillTimer(timerId);
  }
};

}  // namespace

TEST(Thread, MessagesPostedBeforeStartArriveInOrderAndQuitEndsTheLoop) {
  Recorder t;
  ASSERT_TRUE(t.PostThreadMessage(3));
  ASSERT_TRUE(t.CreateThread());
  ASSERT_TRUE(platform::PostThreadMessage(t.ThreadId(), 4));
  ASSERT_TRUE(t.PostThreadMessage(5));
  ASSERT_EQ(t.sawFive.Wait(5000), platform::kWaitObject0);
  ASSERT_TRUE(t.PostQuit());
  ASSERT_TRUE(t.WaitForEnd(5s));
  EXPECT_EQ(t.codes, (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_TRUE(t.exited);
  // Posting to an ended thread fails with the invalid-thread error.
  EXPECT_FALSE(platform::PostThreadMessage(t.ThreadId(), 6));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidThreadId);
}

TEST(Thread, FailedStartUpStillRunsTheEndHook) {
  Recorder t;
  t.initResult = false;
  ASSERT_TRUE(t.CreateThread());
  ASSERT_TRUE(t.WaitForEnd(5s));
  EXPECT_TRUE(t.exited);
  EXPECT_TRUE(t.codes.empty());
}

TEST(Thread, SelfOwnedThreadDestroysItselfAndLeavesNoThread) {
  const int before = platform::Thread::LiveThreadCount();
  std::atomic<int> destroyed{0};
  for (int i = 0; i < 20; ++i) {
    auto* t = platform::Thread::Start(std::make_unique<SelfOwned>(&destroyed));
    ASSERT_NE(t, nullptr);
    t->PostQuit();
  }
  for (int i = 0; i < 500 && destroyed < 20; ++i) platform::Sleep(10);
  EXPECT_EQ(destroyed, 20);
  for (int i = 0; i < 500 && platform::Thread::LiveThreadCount() != before; ++i) platform::Sleep(10);
  EXPECT_EQ(platform::Thread::LiveThreadCount(), before);
}

TEST(Thread, TimerPostsUntilKilled) {
  TimerThread t;
  ASSERT_TRUE(t.CreateThread());
  for (int i = 0; i < 500 && t.ticks < 3; ++i) platform::Sleep(5);
  platform::Sleep(60);
  EXPECT_EQ(t.ticks, 3);
  t.PostQuit();
  ASSERT_TRUE(t.WaitForEnd(5s));
}

TEST(Thread, AnyThreadHasAQueueAndAnIdentifier) {
  auto queue = platform::MessageQueue::Current();
  const uint32_t self = platform::GetCurrentThreadId();
  EXPECT_NE(self, 0u);
  ASSERT_TRUE(platform::PostThreadMessage(self, 0x405, 7, 9));
  Message m;
  ASSERT_TRUE(queue->Peek(m, true));
  EXPECT_EQ(m.code, 0x405u);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.lParam, 9u);
  EXPECT_FALSE(queue->Get(m, platform::MessageQueue::Clock::now() + 20ms));
}

TEST(Event, ManualAndAutoReset) {
  platform::Event manual(true, false);
  EXPECT_EQ(manual.Wait(10), platform::kWaitTimeout);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), platform::kWaitObject0);
  EXPECT_EQ(manual.Wait(0), platform::kWaitObject0);
  platform::Event automatic(false, true);
  EXPECT_EQ(automatic.Wait(0), platform::kWaitObject0);
  EXPECT_EQ(automatic.Wait(10), platform::kWaitTimeout);
}
