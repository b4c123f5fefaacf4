#pragma once
// Manual- and auto-reset events with timed waits.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;

class Event {
 public:
  Event(bool manualReset, bool initiallySignalled);
  void Set();
  void Reset();
  // kWaitObject0 when signalled (an auto-reset event is reset again by the
  // waiter it releases), kWaitTimeout otherwise.
  uint32_t Wait(uint32_t timeoutMs = kInfinite);
  bool IsSet() const;

 private:
  const bool m_manualReset;
  mutable std::mutex m_mutex;  // guards m_signalled
  std::condition_variable m_changed;
  bool m_signalled;
};

}  // namespace platform
