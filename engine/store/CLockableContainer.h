#pragma once
// What every lockable container shares: its elements and the one recursive
// lock for its whole content.
//
// Ownership: a container only observes its elements. Emptying or destroying it
// never destroys them; the owner walks the container, destroys each object and
// then empties it.
// Threads: no operation locks on its own. Every access from more than one
// thread is bracketed by Lock()/Unlock() (or a Guard), a walk holding the lock
// throughout. The holder may lock again and unlocks as often as it locked.
#include <mutex>

#include "platform/CObject.h"

template <class Storage>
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

  // Forgets every element; the objects stay alive.
  void RemoveAll() { m_items.clear(); }
  bool IsEmpty() const { return m_items.empty(); }

  typename Storage::iterator begin() { return m_items.begin(); }
  typename Storage::iterator end() { return m_items.end(); }
  typename Storage::const_iterator begin() const { return m_items.begin(); }
  typename Storage::const_iterator end() const { return m_items.end(); }

 protected:
  Storage m_items;  // guarded by the lock (held by the caller)

 private:
  mutable std::recursive_mutex m_lock;
};
