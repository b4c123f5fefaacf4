#pragma once
// A list of objects with one recursive lock for the whole list.
// Ownership and threads: see CLockableContainer.
#include <algorithm>
#include <cstddef>
#include <list>

#include "engine/store/LockGuard.h"
#include "engine/store/CLockableContainer.h"

template <class T>
class CLockableList : public CLockableContainer<std::list<T*>> {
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

  size_t GetCount() const { return m_items.size(); }

 private:
  using CLockableContainer<Storage>::m_items;
};
