#pragma once
// A growable array of objects with one recursive lock for the whole array.
// Ownership and threads: see CLockableContainer.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/store/LockGuard.h"
#include "engine/store/CLockableContainer.h"

template <class T>
class CLockableArray : public CLockableContainer<std::vector<T*>> {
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

  size_t GetSize() const { return m_items.size(); }

 private:
  using CLockableContainer<Storage>::m_items;
};
