#pragma once
// Time as the system sees it: the 32-bit millisecond tick, sleeping, and the
// wall clock, which tests may replace.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t GetTickCount();

void Sleep(uint32_t ms);

// The current wall-clock time; a test override when one is set.
std::chrono::system_clock::time_point Now();
// Replaces Now() (an empty function restores the real clock). For tests only.
void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> now);

// Local broken-down time of a moment.
std::tm LocalTime(std::chrono::system_clock::time_point when);
std::tm LocalTime();  // of Now()

}  // namespace platform
