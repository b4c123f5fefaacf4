#pragma once
// Scoped Lock()/Unlock() of a lockable container: every access to a shared
// container is bracketed by its lock, and the guard keeps the pair balanced on
// every path out of the scope.

template <class Lockable>
class LockGuard {
 public:
  explicit LockGuard(Lockable& lockable) : m_lockable(lockable) { m_lockable.Lock(); }
  ~LockGuard() { m_lockable.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lockable& m_lockable;
};
