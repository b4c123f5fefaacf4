/*
 * Exercises the platform threading layer: message delivery to Thread subclasses, failed start-up,
 * self-owned threads, timers, events, the pool that reuses ended threads, and a queue's watched
 * descriptors. Each test starts a subclass through CreateThread or Thread::Start and posts
 * messages. It then waits on events or bounded polling loops rather than trusting one fixed sleep.
 * The pool tests change process-wide pool settings and restore the defaults at the end. Counts of
 * live threads and open descriptors are compared with a baseline taken first, so threads that
 * already exist do not matter.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadPool.h"

using namespace std::chrono_literals;
using platform::Message;

namespace {

class Recorder : public platform::Thread {
 public:
  // Filled only on the thread's own loop; the test reads it after WaitForEnd, which is why no lock
  // guards it.
  std::vector<uint32_t> codes;
  // Returned by InitInstance; setting it false makes start-up fail, as
  // FailedStartUpStillRunsTheEndHook does.
  bool initResult = true;
  std::atomic<bool> exited{false};
  // With (true, false) the event is manual-reset and starts unset, as the Event test shows, so one
  // Set stays visible to the test's later Wait.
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

// Counts its own destruction through a shared counter, so the test can see that a thread given to
// Thread::Start deletes its object after quitting.
class SelfOwned : public platform::Thread {
 public:
  explicit SelfOwned(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  ~SelfOwned() override { ++*m_destroyed; }

 private:
  std::atomic<int>* m_destroyed;
};

// Starts a 10 ms timer at start-up and kills it on the third matching tick, so the test can check
// that no tick arrives after KillTimer.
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
    // Comparing wParam with timerId ignores any other timer's message, and ticks is only
    // incremented for matching ticks, so it stops at 3.
    if (m.code == platform::kTimerMessage && m.wParam == timerId && ++ticks == 3) KillTimer(timerId);
  }
};

}  // namespace

// Code 3 is posted before the thread exists, 4 through the free function by identifier and 5
// through the member; the expected order 3, 4, 5 shows the early post is kept and delivered first.
TEST(Thread, MessagesPostedBeforeStartArriveInOrderAndQuitEndsTheLoop) {
  Recorder t;
  ASSERT_TRUE(t.PostThreadMessage(3));
  ASSERT_TRUE(t.CreateThread());
  ASSERT_TRUE(platform::PostThreadMessage(t.ThreadId(), 4));
  ASSERT_TRUE(t.PostThreadMessage(5));
  // Waiting for code 5 means all three messages have been handled before the quit is posted.
  ASSERT_EQ(t.sawFive.Wait(5000), platform::kWaitObject0);
  ASSERT_TRUE(t.PostQuit());
  ASSERT_TRUE(t.WaitForEnd(5s));
  EXPECT_EQ(t.codes, (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_TRUE(t.exited);
  // Posting to an ended thread fails with the invalid-thread error.
  EXPECT_FALSE(platform::PostThreadMessage(t.ThreadId(), 6));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidThreadId);
}

// InitInstance returns false, yet CreateThread still succeeds, ExitInstance still runs and no
// message reaches the handler.
TEST(Thread, FailedStartUpStillRunsTheEndHook) {
  Recorder t;
  t.initResult = false;
  ASSERT_TRUE(t.CreateThread());
  ASSERT_TRUE(t.WaitForEnd(5s));
  EXPECT_TRUE(t.exited);
  EXPECT_TRUE(t.codes.empty());
}

// Starts 20 self-owned threads and quits each at once, then polls up to 500 times 10 ms for all
// destructors and for the live count to fall back to the baseline.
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

// Polls up to 500 times 5 ms for three ticks, then sleeps 60 ms, six timer periods, in which a
// fourth tick would arrive if KillTimer had not stopped the timer.
TEST(Thread, TimerPostsUntilKilled) {
  TimerThread t;
  ASSERT_TRUE(t.CreateThread());
  for (int i = 0; i < 500 && t.ticks < 3; ++i) platform::Sleep(5);
  platform::Sleep(60);
  EXPECT_EQ(t.ticks, 3);
  t.PostQuit();
  ASSERT_TRUE(t.WaitForEnd(5s));
}

// The test's own thread, never made through Thread, still gets a queue from Current and a non-zero
// identifier that PostThreadMessage accepts.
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
  // Get finds nothing within 20 ms, which shows that Peek with true removed the message.
  EXPECT_FALSE(queue->Get(m, platform::MessageQueue::Clock::now() + 20ms));
}

// (true, false) makes a manual-reset event that starts unset and stays signalled across waits
// after Set; (false, true) starts set and resets itself, so the first wait takes the signal and
// the second times out.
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

namespace {

// A self-owned thread that records what reaches it, then ends when told.
class PooledJob : public platform::Thread {
 public:
  // Shared by all PooledJob sessions: mutex guards both vectors because jobs run on pool threads
  // while the test reads them, and ended is atomic so it can be polled without the lock.
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> messages;  // (thread id, code)
    std::vector<uint32_t> lastErrorsAtStart;
    std::atomic<int> ended{0};
  };
  explicit PooledJob(Seen* seen) : m_seen(seen) {}
  ~PooledJob() override { ++m_seen->ended; }

 protected:
  bool InitInstance() override {
    std::lock_guard lock(m_seen->mutex);
    // The test expects 0 here for each session, showing that the 77 set below does not carry into
    // the next session on a reused thread.
    m_seen->lastErrorsAtStart.push_back(platform::GetLastError());
    platform::SetLastError(77);  // left behind on purpose
    SetTimer(5);                 // never killed on purpose
    return true;
  }
  void OnThreadMessage(const Message& m) override {
    // Ticks of the unkilled timer are dropped so messages holds only posted codes.
    if (m.code == platform::kTimerMessage) return;
    std::lock_guard lock(m_seen->mutex);
    m_seen->messages.emplace_back(ThreadId(), m.code);
  }

 private:
  Seen* m_seen;
};

// Polls done every 5 ms until it holds or the timeout passes; returning false on timeout lets
// callers ASSERT on it instead of hanging.
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::Sleep(5);
  }
  return true;
}

}  // namespace

// A pooled thread runs one session after another; a message for an ended
// session must never reach the next one, nor its timers or its last error.
TEST(ThreadPool, AReusedThreadCarriesNothingOfTheSessionBefore) {
  // A parked limit of 1 keeps the first session's thread parked, so the second Start reuses it.
  platform::ThreadPool::Get().SetParkedLimit(1);
  PooledJob::Seen seen;
  auto* first = platform::Thread::Start(std::make_unique<PooledJob>(&seen));
  ASSERT_NE(first, nullptr);
  const uint32_t firstId = first->ThreadId();
  ASSERT_TRUE(first->PostThreadMessage(0x500));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen.mutex);
    return seen.messages.size() == 1;
  }));
  first->PostQuit();
  // Waits until the job object is destroyed and its thread has parked.
  ASSERT_TRUE(WaitUntil([&] { return seen.ended == 1 && platform::ThreadPool::Get().ParkedCount() == 1; }));
  // Ended: posts to its identifier are refused, not kept for whoever comes next.
  EXPECT_FALSE(platform::PostThreadMessage(firstId, 0x501));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidThreadId);

  auto* second = platform::Thread::Start(std::make_unique<PooledJob>(&seen));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(platform::ThreadPool::Get().ParkedCount(), 0u);  // the parked thread took it
  const uint32_t secondId = second->ThreadId();
  // The reused thread takes a new identifier, so the old one can be refused while the new session
  // still gets its posts.
  EXPECT_NE(secondId, firstId);
  EXPECT_FALSE(platform::PostThreadMessage(firstId, 0x502));
  ASSERT_TRUE(second->PostThreadMessage(0x503));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen.mutex);
    return seen.messages.size() == 2;
  }));
  platform::Sleep(30);  // a timer of the first session would have fired by now
  second->PostQuit();
  ASSERT_TRUE(WaitUntil([&] { return seen.ended == 2; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{firstId, 0x500}, {secondId, 0x503}}));
  // Both sessions saw 0 as the last error at start, though the first left 77 behind.
  EXPECT_EQ(seen.lastErrorsAtStart, (std::vector<uint32_t>{0, 0}));
  platform::ThreadPool::Get().SetParkedLimit(platform::ThreadPool::kDefaultParkedLimit);
}

TEST(ThreadPool, ParkedThreadsAreBoundedAndAllButOneEndWhenNotNeeded) {
  auto& pool = platform::ThreadPool::Get();
  // A short lifetime lets surplus parked threads end within the waits below.
  pool.SetParkedLifetime(100ms);
  pool.SetParkedLimit(0);  // threads parked earlier, with the longer lifetime, go
  pool.SetParkedLimit(3);
  PooledJob::Seen seen;
  std::vector<PooledJob*> jobs;
  const int before = platform::Thread::LiveThreadCount();
  for (int i = 0; i < 6; ++i) jobs.push_back(platform::Thread::Start(std::make_unique<PooledJob>(&seen)));
  // Six at once, so six threads that end together.
  ASSERT_TRUE(WaitUntil([&] { return platform::Thread::LiveThreadCount() == before + 6; }));
  for (PooledJob* job : jobs) job->PostQuit();
  ASSERT_TRUE(WaitUntil([&] { return seen.ended == 6; }));
  // At most the limit parks at once; then all but one go.
  EXPECT_LE(pool.ParkedCount(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 1; }));
  // Three lifetimes pass, and the last parked thread is still there, so one is kept rather than
  // timed out.
  platform::Sleep(300);
  EXPECT_EQ(pool.ParkedCount(), 1u);
  // A limit of 0 empties the pool at once, as the check on the next line shows.
  pool.SetParkedLimit(0);
  EXPECT_EQ(pool.ParkedCount(), 0u);
  pool.SetParkedLimit(platform::ThreadPool::kDefaultParkedLimit);
  pool.SetParkedLifetime(platform::ThreadPool::kDefaultParkedLifetime);
}

namespace {

// Counts this process's open descriptors by listing /proc/self/fd; the listing's own descriptor is
// counted each time, so comparisons between calls still hold.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace

// A pooled thread keeps its wait set from one session for the next, but not
// at rest: an idle engine's parked threads hold no descriptor.
TEST(ThreadPool, AParkedThreadAtRestHoldsNoDescriptor) {
  auto& pool = platform::ThreadPool::Get();
  pool.SetParkedLimit(0);
  pool.SetParkedLimit(1);
  // Taken with no thread parked, so matching it at the end means the parked thread holds no
  // descriptor.
  const int idle = OpenDescriptors();
  PooledJob::Seen seen;
  // Two sessions, so the second runs on the reused thread and the wait set kept from the first is
  // exercised.
  for (int i = 1; i <= 2; ++i) {
    auto* job = platform::Thread::Start(std::make_unique<PooledJob>(&seen));
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->PostThreadMessage(0x700));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(seen.mutex);
      return static_cast<int>(seen.messages.size()) == i;
    }));
    job->PostQuit();
    ASSERT_TRUE(WaitUntil([&] { return seen.ended == i && pool.ParkedCount() == 1; }));
  }
  // Polled because the descriptor may be released shortly after the thread parks; on failure both
  // counts are printed.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == idle; })) << OpenDescriptors() << " != " << idle;
  pool.SetParkedLimit(platform::ThreadPool::kDefaultParkedLimit);
}

namespace {

// Turns the readiness of a watched pipe into one message carrying its data.
class PipeHandler : public platform::MessageQueue::WatchHandler {
 public:
  // Reports each readiness as code 0x600 with the watch's data in wParam, so the test can tell
  // whether Watch or Rewatch armed it.
  void OnReady(platform::MessageQueue&, uint64_t data, uint32_t, std::vector<Message>& out) override {
    out.push_back(Message{0x600, data, 0});
  }
  void OnQueueClosed(platform::MessageQueue&) override {}
};

}  // namespace

// The owner's own wait takes a watched descriptor's readiness; posts and
// timers still wake it while it waits there.
TEST(MessageQueue, WatchedDescriptorsWakeTheOwnerDirectly) {
  PipeHandler handler;
  // The handler is process-wide, so it is reset to null at the end of the test.
  platform::MessageQueue::SetWatchHandler(&handler);
  auto queue = std::make_shared<platform::MessageQueue>();
  platform::MessageQueue::Register(platform::GetCurrentThreadId() + 100000, queue);  // any identifier of its own
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(queue->Watch(fds[0], EPOLLIN | EPOLLONESHOT, 42), 0);
  EXPECT_EQ(queue->WatchCount(), 1);
  Message m;
  const auto soon = [] { return platform::MessageQueue::Clock::now() + 30ms; };
  // Nothing written yet, so the 30 ms wait times out.
  EXPECT_FALSE(queue->Get(m, soon()));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The post comes 50 ms later from another thread, after the first Get below has already taken
  // the pipe's readiness.
  std::thread poster([&] {
    platform::Sleep(50);
    queue->Post(Message{0x601, 0, 0});
  });
  ASSERT_TRUE(queue->Get(m, platform::MessageQueue::Clock::now() + 5s));
  EXPECT_EQ(m.code, 0x600u);
  EXPECT_EQ(m.wParam, 42u);
  // One-shot: not reported again until re-armed; the post from the other
  // thread wakes the wait instead.
  ASSERT_TRUE(queue->Get(m, platform::MessageQueue::Clock::now() + 5s));
  EXPECT_EQ(m.code, 0x601u);
  poster.join();
  // A 20 ms timer wakes the same wait.
  const uint32_t timer = queue->SetTimer(20);
  ASSERT_TRUE(queue->Get(m, platform::MessageQueue::Clock::now() + 5s));
  EXPECT_EQ(m.code, platform::kTimerMessage);
  EXPECT_EQ(m.wParam, timer);
  // Rewatch re-arms the one-shot watch with data 43; the byte was never read, so it is ready at
  // once.
  ASSERT_EQ(queue->Rewatch(fds[0], EPOLLIN | EPOLLONESHOT, 43), 0);
  ASSERT_TRUE(queue->Get(m, platform::MessageQueue::Clock::now() + 5s));
  EXPECT_EQ(m.wParam, 43u);
  EXPECT_EQ(queue->Unwatch(fds[0]), 0);
  EXPECT_EQ(queue->WatchCount(), 0);
  // The queue is closed, its wait released and its identifier unregistered before the pipe's
  // descriptors are closed.
  queue->Close();
  queue->ReleaseWait();
  platform::MessageQueue::Unregister(queue->OwnerId());
  platform::MessageQueue::SetWatchHandler(nullptr);
  close(fds[0]);
  close(fds[1]);
}
