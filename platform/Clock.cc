/*
 * Wraps the steady and system clocks; Now() consults a replaceable test function under a mutex,
 * and LocalTime() of no argument goes through Now().
 */
#include "platform/Clock.h"

#include <mutex>
#include <thread>

namespace platform {
namespace {
std::mutex g_clockMutex;  // guards g_testClock
std::function<std::chrono::system_clock::time_point()> g_testClock;
}  // namespace

uint32_t GetTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // The cast keeps only the low 32 bits of the steady clock's milliseconds, so the tick wraps
  // about every 49.7 days.
  return static_cast<uint32_t>(ms.count());
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::chrono::system_clock::time_point Now() {
  std::lock_guard lock(g_clockMutex);
  // The test function runs with the mutex held, so it must not call Now() or SetClockForTesting
  // itself.
  return g_testClock ? g_testClock() : std::chrono::system_clock::now();
}

void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(g_clockMutex);
  g_testClock = std::move(now);
}

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm out{};
  // localtime_r fills the caller's struct instead of shared static storage, so several threads may
  // convert at once.
  localtime_r(&t, &out);
  return out;
}

std::tm LocalTime() { return LocalTime(Now()); }

}  // namespace platform
