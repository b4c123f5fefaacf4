#pragma once
// A map from text keys to objects with one recursive lock for the whole map.
//
// Ownership: the map only observes its elements. Emptying or destroying it
// never destroys them; the owner walks the map, destroys each object and then
// empties it.
// Threads: see CLockableContainer. Keys are compared exactly (case matters).
#include <cstddef>
#include <map>
#include <string>

#include "engine/store/LockGuard.h"
#include "engine/store/CLockableContainer.h"

template <class T>
class CLockableMap : public CLockableContainer {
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
  void RemoveAll() { m_items.clear(); }

  size_t GetCount() const { return m_items.size(); }
  bool IsEmpty() const { return m_items.empty(); }

  // Walks (key, object) pairs in key order.
  typename Storage::iterator begin() { return m_items.begin(); }
  typename Storage::iterator end() { return m_items.end(); }
  typename Storage::const_iterator begin() const { return m_items.begin(); }
  typename Storage::const_iterator end() const { return m_items.end(); }

 private:
  Storage m_items;  // guarded by the container lock (held by the caller)
};
