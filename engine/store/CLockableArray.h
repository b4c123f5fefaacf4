#pragma once
// A growable array of objects with one recursive lock for the whole array.
//
// Ownership: the array only observes its elements. Emptying or destroying it
// never destroys them; the owner walks the array, destroys each object and then
// empties it.
// Threads: no operation locks on its own. Any access from more than one thread
// is bracketed by Lock()/Unlock() (or a Guard), a walk holding the lock
// throughout. The lock is recursive: the holder may lock again and unlocks as
// often as it locked.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/store/LockGuard.h"
#include "engine/store/CLockableContainer.h"

template <class T>
class CLockableArray : public CLockableContainer {
 public:
  using Guard = LockGuard<const CLockableArray>;
  using Storage = std::vector<T*>;

  CLockableArray() = default;

  const char* GetClassName() const override { return "CLockableArray"; }

  // Appends and returns the new element's index.
  size_t Add(T* object) {
    m_items.push_back(object);
    return m_items.size() - 1;
  }
  // Null past the end.
  T* GetAt(size_t index) const { return index < m_items.size() ? m_items[index] : nullptr; }
  // Grows the array with nulls when index is past the end.
  void SetAtGrow(size_t index, T* object) {
    if (index >= m_items.size()) m_items.resize(index + 1, nullptr);
    m_items[index] = object;
  }
  // Inserts before index (appends past the end).
  void InsertAt(size_t index, T* object) {
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(std::min(index, m_items.size())),
                   object);
  }
  // Forgets the element at index; it stays alive. False past the end.
  bool RemoveAt(size_t index) {
    if (index >= m_items.size()) return false;
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
  }
  void RemoveAll() { m_items.clear(); }

  size_t GetSize() const { return m_items.size(); }
  bool IsEmpty() const { return m_items.empty(); }

  typename Storage::iterator begin() { return m_items.begin(); }
  typename Storage::iterator end() { return m_items.end(); }
  typename Storage::const_iterator begin() const { return m_items.begin(); }
  typename Storage::const_iterator end() const { return m_items.end(); }

 private:
  Storage m_items;  // guarded by the container lock (held by the caller)
};
