/*
 * Tests CLockableObject's shared and exclusive modes across threads: rejection of unknown modes,
 * readers sharing while shutting out writers, recursive exclusive locks owned by one thread, a
 * waiting writer holding back new readers, and no overlap under contention. Lock returns 0 on
 * success and the wait-timeout code when its timeout passes, while a bad mode or a release with
 * nothing to release gives -1. OnOtherThread runs each competing attempt on a fresh thread,
 * because a lock held by the test thread must be tried from elsewhere.
 */
#include "engine/store/CLockableObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/Event.h"

using namespace std::chrono_literals;

namespace {

constexpr int kShared = CLockableObject::kShared;
constexpr int kExclusive = CLockableObject::kExclusive;
// Lock returns int, so the timeout code is cast once here for plain comparisons.
constexpr int kTimeout = static_cast<int>(platform::kWaitTimeout);

// Runs f on another thread and returns its result (fails the test after 5 s).
template <class F>
int OnOtherThread(F f) {
  // launch::async forces a separate thread, so the attempt never runs on the caller's thread.
  auto result = std::async(std::launch::async, f);
  if (result.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "other thread did not finish";
    // -99 is no Lock result, so the caller's EXPECT fails as well.
    return -99;
  }
  return result.get();
}

TEST(CLockableObjectTest, UnknownModeReturnsMinusOneAndChangesNothing) {
  CLockableObject object;
  EXPECT_EQ(object.Lock(2, 0), -1);
  EXPECT_EQ(object.Lock(-1, 0), -1);
  EXPECT_EQ(object.Unlock(2), -1);
  // Neither gate moved: an exclusive lock from another thread comes at once.
  EXPECT_EQ(OnOtherThread([&] {
              const int r = object.Lock(kExclusive, 0);
              object.Unlock(kExclusive);
              return r;
            }),
            0);
  EXPECT_EQ(object.Unlock(kShared), -1);  // no reader to release
  EXPECT_EQ(std::string(object.GetClassName()), "CLockableObject");
}

TEST(CLockableObjectTest, ReadersShareAndExcludeAWriter) {
  CLockableObject object;
  ASSERT_EQ(object.Lock(kShared, 0), 0);
  // This second reader is never released on its own thread; the test thread's two later Unlock
  // calls free both readers, so shared holds are counted rather than tied to a thread.
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kShared, 100); }), 0);
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kExclusive, 50); }), kTimeout);
  object.Unlock(kShared);
  // One reader is still counted, so the writer still times out.
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kExclusive, 50); }), kTimeout);
  object.Unlock(kShared);
  // Both readers gone: the writer gets in, and then readers wait for it.
  ASSERT_EQ(object.Lock(kExclusive, 100), 0);
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kShared, 50); }), kTimeout);
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kExclusive, 50); }), kTimeout);
  EXPECT_EQ(object.Unlock(kExclusive), 0);
  EXPECT_EQ(OnOtherThread([&] {
              const int r = object.Lock(kShared, 100);
              object.Unlock(kShared);
              return r;
            }),
            0);
}

TEST(CLockableObjectTest, ExclusiveLockIsRecursiveAndOnlyItsHolderReleasesIt) {
  CLockableObject object;
  ASSERT_EQ(object.Lock(kExclusive, 0), 0);
  ASSERT_EQ(object.Lock(kExclusive, 0), 0);
  // A thread that does not hold the exclusive lock cannot release it, and the hold count stays at
  // two.
  EXPECT_EQ(OnOtherThread([&] { return object.Unlock(kExclusive); }), -1);
  EXPECT_EQ(object.Unlock(kExclusive), 0);
  // Still held once: readers keep waiting.
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kShared, 30); }), kTimeout);
  EXPECT_EQ(object.Unlock(kExclusive), 0);
  // The count is already zero, so an extra release fails.
  EXPECT_EQ(object.Unlock(kExclusive), -1);
  EXPECT_EQ(OnOtherThread([&] {
              const int r = object.Lock(kShared, 100);
              object.Unlock(kShared);
              return r;
            }),
            0);
}

TEST(CLockableObjectTest, AWaitingWriterHoldsBackNewReaders) {
  CLockableObject object;
  ASSERT_EQ(object.Lock(kExclusive, 0), 0);
  platform::Event secondHolds(true, false);
  platform::Event release(true, false);
  auto second = std::async(std::launch::async, [&] {
    const int r = object.Lock(kExclusive, 5000);
    secondHolds.Set();
    release.Wait(5000);
    object.Unlock(kExclusive);
    return r;
  });
  // Wait (bounded) until the second writer is queued on the writers' mutex.
  for (int i = 0; i < 500 && object.GetWaitingWriterCount() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(object.GetWaitingWriterCount(), 1u);
  // The lock passes to the queued writer; new readers must not slip in between this release and
  // the second writer's acquisition.
  object.Unlock(kExclusive);
  // The gate stays closed for readers while the lock passes writer to writer.
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kShared, 50); }), kTimeout);
  ASSERT_EQ(secondHolds.Wait(5000), platform::kWaitObject0);
  EXPECT_EQ(OnOtherThread([&] { return object.Lock(kShared, 50); }), kTimeout);
  release.Set();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(OnOtherThread([&] {
              const int r = object.Lock(kShared, 1000);
              object.Unlock(kShared);
              return r;
            }),
            0);
}

// Guards against a reader and a writer both getting through when their gate
// checks interleave.
TEST(CLockableObjectTest, ReadersAndWritersNeverOverlapUnderContention) {
  CLockableObject object;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> faults{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  // Four threads each run 10,000 iterations, one in three exclusive and offset by t, so the modes
  // mix across threads.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        const int mode = (i + t) % 3 == 0 ? kExclusive : kShared;
        if (object.Lock(mode, 5000) != 0) {
          ++timeouts;
          continue;
        }
        if (mode == kExclusive) {
          // A writer must be alone: another writer or any reader inside counts as a fault.
          if (++writers != 1 || readers != 0) ++faults;
          std::this_thread::yield();
          --writers;
        } else {
          ++readers;
          // Yielding widens the window in which an overlapping writer would be seen.
          std::this_thread::yield();
          if (writers != 0) ++faults;
          --readers;
        }
        object.Unlock(mode);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults, 0);
  // Timeouts are counted apart from faults, so a stall is reported separately from an overlap.
  EXPECT_EQ(timeouts, 0);
}

}  // namespace
