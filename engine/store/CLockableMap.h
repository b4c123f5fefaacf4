#pragma once
// A map from text keys to objects with one recursive lock for the whole map.
// Walks go in key order; keys are compared exactly (case matters).
// Ownership and threads: see CLockableContainer.
#include <cstddef>
#include <map>
#include <string>

#include "engine/store/LockGuard.h"
#include "engine/store/CLockableContainer.h"

template <class T>
class CLockableMap : public CLockableContainer<std::map<std::string, T*>> {
 public:
  using Guard = LockGuard<const CLockableMap>;
  using Storage = std::map<std::string, T*>;

  CLockableMap() = default;

  const char* GetClassName() const override { return "CLockableMap"; }

  // The object stored under key, or null.
  T* Lookup(const std::string& key) const {
    const auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second;
  }
  bool Lookup(const std::string& key, T*& out) const {
    out = Lookup(key);
    return m_items.count(key) != 0;
  }
  // Replaces (without destroying) whatever was stored under key.
  void SetAt(const std::string& key, T* object) { m_items[key] = object; }
  // Forgets the key; the object stays alive. False when it was not there.
  bool RemoveKey(const std::string& key) { return m_items.erase(key) != 0; }

  size_t GetCount() const { return m_items.size(); }

 private:
  using CLockableContainer<Storage>::m_items;
};
