#pragma once
// The known client machines by address. Unlike the plain lockable map it
// derives from, it owns its machines: RemoveAll and the removals destroy them.
//
// Threads: every operation takes the map's recursive lock, and a machine's
// lock only after it (never the other way round; the whole hierarchy is in
// engine/CPortavaEngine.h). Sessions are attached and detached while the map
// is locked, so a machine can never be destroyed between a session finding it
// and the session joining or leaving it. Nothing is called out with the map
// locked: events are sent, machines destroyed (which announces them) and idle
// sessions ended after the lock is released.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/CMachine.h"
#include "engine/store/CLockableMap.h"

class CSession;

class CMachineMap : public CLockableMap<CMachine> {
 public:
  CMachineMap() = default;
  ~CMachineMap() override;

  const char* GetClassName() const override { return "CMachineMap"; }
  // Under the lock: a count, then (address, tagged machine) pairs. Loading
  // destroys every machine first; a failure is thrown after the lock is
  // released.
  void Serialize(CArchive& archive) override;

  // Attaches the session to the machine of its client address, creating the
  // machine (user "Guest", level 0, or the user that `userForAddress` names at
  // level 1) on first contact. A session without a number gets
  // `nextNumber()`. A new machine is announced (event 71).
  void AttachSession(CSession& session, const std::function<uint32_t()>& nextNumber,
                     const std::function<std::string(const std::string&)>& userForAddress);
  // The session has ended: its machine lets it go (event 76) and tells it to
  // exit with the code; a machine left without sessions is destroyed. A
  // session that no machine holds any more is told to exit directly.
  void EndSession(CSession& session, uint32_t code);
  // A console's end of session `number` on the machine of that address: the
  // machine lets it go (event 76) and tells it to exit with the code; a
  // machine left without sessions is destroyed. False when no machine of
  // that address holds the session.
  bool TerminateSession(const std::string& address, uint32_t number, uint32_t code);
  // Ends every idle session of every machine (the engine's tick): the idle
  // ones are collected under the locks and ended after them, so that no
  // ending changes a machine or the map while it is walked.
  void CheckTimeouts();
  // Removes and destroys the machine of that address, if any.
  void RemoveMachine(const std::string& address);
  // Removes and destroys the first machine (in address order) that acts as
  // the user; false when there is none.
  bool RemoveMachineOfUser(const std::string& userName);
  // Destroys every machine (their sessions are told to exit) and empties the map.
  virtual void RemoveAll();

 private:
  // Takes the machine out of the map and its sessions off the machine; the
  // caller destroys it once the lock is released.
  std::unique_ptr<CMachine> Take(const std::string& address);
};
