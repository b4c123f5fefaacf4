#pragma once
// One client address that has live sessions: the user it acts as, its
// security level, when it appeared, and its sessions by number.
//
// Ownership: the machines map owns machines; a machine never owns its
// sessions (each belongs to its own thread).
// Threads: sessions register and end on their own threads and the engine's
// tick walks the sessions, all under the machine's exclusive lock (order:
// the machines map, a machine, the user database; the whole hierarchy is in
// engine/CPortavaEngine.h). Events are sent with no lock held: operations
// that run under a caller's lock take a CPendingEvents to record them in.
// A machine is destroyed with no container lock held (its end is announced).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <vector>

#include "engine/store/CLockableObject.h"

class CPendingEvents;
class CSession;

class CMachine : public CLockableObject {
 public:
  CMachine();
  explicit CMachine(const std::string& address);
  // Tells every session still attached to exit (code -1), booking its
  // traffic, books the machine's presence time to its user and announces the
  // machine's end (event 73).
  ~CMachine() override;

  const char* GetClassName() const override { return "CMachine"; }
  // Address, UserName, SecurityLevel, Created (seconds in 32 bits); the
  // sessions are not part of it.
  void Serialize(CArchive& archive) override;

  // Sets the level and announces it (event 72), at once or through `events`.
  void SetSecurityLevel(int32_t level);
  void SetSecurityLevel(int32_t level, CPendingEvents& events);
  void AddSession(CSession* session);
  CSession* RemoveSession(uint32_t number);
  CSession* FindSession(uint32_t number);
  // Removes the session, books its traffic to the machine's user, announces
  // its end with the counts booked (event 76, at once or through `events`)
  // and tells it to exit with the reason. False when the number was not
  // here. Takes the user database's lock after the machine's.
  bool TerminateSession(uint32_t number, uint32_t reason);
  bool TerminateSession(uint32_t number, uint32_t reason, CPendingEvents& events);
  // Removes every session, booking its traffic, and tells each to exit; a
  // session whose end another thread has claimed is left to that thread,
  // which calls Exit itself.
  void TerminateAllSessions(uint32_t reason);
  // Asks every session whether its idle deadline has passed and appends
  // those whose end it claimed to `due`; the caller ends them once it has
  // released its locks (CSession::EndClaimed). A session that fails the
  // check is reported and the walk goes on.
  void CheckTimeouts(std::vector<CSession*>& due);
  bool HasSessions();
  // The numbers of the sessions held now, in order.
  std::vector<uint32_t> SessionNumbers();

  std::map<uint32_t, CSession*> sessions;  // guarded by the exclusive lock
  std::string Address;
  std::string UserName = "Guest";
  int32_t SecurityLevel = 0;
  int64_t Created;

 private:
  struct Traffic {
    uint32_t sentToClient = 0;
    uint32_t receivedFromClient = 0;
    uint32_t sentToServer = 0;
    uint32_t receivedFromServer = 0;
  };
  // Adds the session's counts to the session's user (UserName unless a
  // protocol login changed it; the far side only for two-ended sessions);
  // the counts booked, 0 for those not booked.
  Traffic BookTraffic(const CSession& session);

  // Guards the lock pair on every path out of a scope.
  class Exclusive {
   public:
    explicit Exclusive(CMachine& machine) : m_machine(machine) { m_machine.Lock(kExclusive, platform::kInfinite); }
    ~Exclusive() { m_machine.Unlock(kExclusive); }

   private:
    CMachine& m_machine;
  };
};
