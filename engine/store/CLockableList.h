#pragma once
// A list of objects with one recursive lock for the whole list.
//
// Ownership: the list only observes its elements. Emptying or destroying it
// never destroys them; the owner walks the list, destroys each object and then
// empties it.
// Threads: no operation locks on its own. Any access from more than one thread
// is bracketed by Lock()/Unlock() (or a Guard), a walk holding the lock
// throughout. The lock is recursive: the holder may lock again and unlocks as
// often as it locked.
#include <algorithm>
#include <cstddef>
#include <list>

#include "engine/store/LockGuard.h"
#include "engine/store/CLockableContainer.h"

template <class T>
class CLockableList : public CLockableContainer {
 public:
  using Guard = LockGuard<const CLockableList>;
  using Storage = std::list<T*>;

  CLockableList() = default;

  const char* GetClassName() const override { return "CLockableList"; }

  void AddTail(T* object) { m_items.push_back(object); }
  void AddHead(T* object) { m_items.push_front(object); }
  T* GetHead() const { return m_items.empty() ? nullptr : m_items.front(); }
  T* GetTail() const { return m_items.empty() ? nullptr : m_items.back(); }
  // Removes and returns the head (null when empty); the object stays alive.
  T* RemoveHead() {
    if (m_items.empty()) return nullptr;
    T* head = m_items.front();
    m_items.pop_front();
    return head;
  }

  bool Contains(const T* object) const {
    return std::find(m_items.begin(), m_items.end(), object) != m_items.end();
  }
  // Forgets the first occurrence of the object; it stays alive. False when it
  // was not in the list.
  bool Remove(const T* object) {
    const auto it = std::find(m_items.begin(), m_items.end(), object);
    if (it == m_items.end()) return false;
    m_items.erase(it);
    return true;
  }
  typename Storage::iterator erase(typename Storage::iterator it) { return m_items.erase(it); }
  void RemoveAll() { m_items.clear(); }

  size_t GetCount() const { return m_items.size(); }
  bool IsEmpty() const { return m_items.empty(); }

  typename Storage::iterator begin() { return m_items.begin(); }
  typename Storage::iterator end() { return m_items.end(); }
  typename Storage::const_iterator begin() const { return m_items.begin(); }
  typename Storage::const_iterator end() const { return m_items.end(); }

 private:
  Storage m_items;  // guarded by the container lock (held by the caller)
};
