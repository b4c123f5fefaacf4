/*
 * Implements manual- and auto-reset events on a mutex-guarded flag and a condition variable: Set
 * raises the flag and wakes waiters, and Wait blocks until the flag is set or the timeout passes.
 */
#include "platform/Event.h"

#include <chrono>

namespace platform {

Event::Event(bool manualReset, bool initiallySignalled)
    : m_manualReset(manualReset), m_signalled(initiallySignalled) {}

void Event::Set() {
  {
    std::lock_guard lock(m_mutex);
    m_signalled = true;
  }
  // A manual-reset flag stays set, so every waiter may go; an auto-reset one is taken by a single
  // waiter.
  if (m_manualReset) {
    m_changed.notify_all();
  } else {
    m_changed.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lock(m_mutex);
  m_signalled = false;
}

uint32_t Event::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(m_mutex);
  const auto ready = [this] { return m_signalled; };
  if (timeoutMs == kInfinite) {
    m_changed.wait(lock, ready);
  } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return kWaitTimeout;
  }
  // Clearing under the lock lets only this waiter consume an auto-reset signal.
  if (!m_manualReset) m_signalled = false;
  return kWaitObject0;
}

bool Event::IsSet() const {
  std::lock_guard lock(m_mutex);
  return m_signalled;
}

}  // namespace platform
