#pragma once
// A map from text keys to objects with one recursive lock for the whole map.
//
// Ownership: the map only observes its elements. Emptying or destroying it
// never destroys them; the owner walks the map, destroys each object and then
// empties it.
// Threads: no operation locks on its own. Any access from more than one thread
// is bracketed by Lock()/Unlock() (or a Guard), a walk holding the lock
// throughout. The lock is recursive: the holder may lock again and unlocks as
// often as it locked. Keys are compared exactly (case matters).
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "engine/store/LockGuard.h"
#include "platform/CObject.h"

template <class T>
class CLockableMap : public CObject {
 public:
  using Guard = LockGuard<const CLockableMap>;
  using Storage = std::map<std::string, T*>;

  CLockableMap() = default;
  CLockableMap(const CLockableMap&) = delete;
  CLockableMap& operator=(const CLockableMap&) = delete;

  const char* GetClassName() const override { return "CLockableMap"; }

  // Waits without limit for the lock; 0 (the wait's result, which no caller
  // needs to look at).
  int Lock() const {
    m_lock.lock();
    return 0;
  }
  // The calling thread must hold the lock.
  int Unlock() const {
    m_lock.unlock();
    return 0;
  }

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
  mutable std::recursive_mutex m_lock;
  Storage m_items;  // guarded by m_lock (held by the caller)
};
