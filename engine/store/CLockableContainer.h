#pragma once
// The one recursive lock that each lockable container carries for its whole
// content. No operation of a container locks on its own: every access from
// more than one thread is bracketed by Lock()/Unlock() (or a Guard), a walk
// holding the lock throughout. The holder may lock again and unlocks as often
// as it locked.
#include <mutex>

#include "platform/CObject.h"

class CLockableContainer : public CObject {
 public:
  CLockableContainer() = default;
  CLockableContainer(const CLockableContainer&) = delete;
  CLockableContainer& operator=(const CLockableContainer&) = delete;

  // Waits without limit for the lock; 0 (no caller needs to look at it).
  int Lock() const {
    m_lock.lock();
    return 0;
  }
  // The calling thread must hold the lock.
  int Unlock() const {
    m_lock.unlock();
    return 0;
  }

 private:
  mutable std::recursive_mutex m_lock;
};
