#include "access/CMachineMap.h"

#include <memory>

#include "framework/CPendingEvents.h"
#include "framework/CSession.h"
#include "platform/CArchive.h"
#include "platform/EventRecord.h"

CMachineMap::~CMachineMap() { RemoveAll(); }

void CMachineMap::AttachSession(CSession& session, const std::function<uint32_t()>& nextNumber,
                                const std::function<std::string(const std::string&)>& userForAddress) {
  // Declared before the guard: the events go out after the map is released.
  CPendingEvents events;
  Guard guard(*this);
  CMachine* machine = Lookup(session.m_clientAddress);
  const bool created = machine == nullptr;
  if (created) {
    auto fresh = std::make_unique<CMachine>(session.m_clientAddress);
    const std::string user = userForAddress ? userForAddress(session.m_clientAddress) : std::string();
    if (user.empty()) {
      fresh->UserName = "Guest";
      fresh->SetSecurityLevel(0, events);
    } else {
      fresh->UserName = user;
      fresh->SetSecurityLevel(1, events);
      if (user == "Guest") fresh->SetSecurityLevel(0, events);
    }
    machine = fresh.release();
    SetAt(machine->Address, machine);
  }
  session.m_machine = machine;
  session.m_userName = machine->UserName;
  session.m_securityLevel = machine->SecurityLevel;
  if (session.m_sessionNumber == 0) session.m_sessionNumber = nextNumber();
  machine->AddSession(&session);
  if (created) events.Add(71, machine->Address, machine->UserName, std::to_string(machine->SecurityLevel));
}

void CMachineMap::EndSession(CSession& session, uint32_t code) {
  bool held = false;
  {
    // Released in reverse order: the map first, then the events go (76),
    // then an emptied machine is destroyed (73).
    std::unique_ptr<CMachine> emptied;
    CPendingEvents events;
    Guard guard(*this);
    CMachine* machine = Lookup(session.m_clientAddress);
    if (machine && machine == session.m_machine) {
      held = machine->TerminateSession(session.m_sessionNumber, code, events);
      // From here the session may be gone; only the machine is used.
      if (held && !machine->HasSessions()) emptied = Take(machine->Address);
    }
  }
  if (!held) session.Exit(code);
}

bool CMachineMap::TerminateSession(const std::string& address, uint32_t number, uint32_t code) {
  // As in EndSession: the map is released, then the events go, then an
  // emptied machine is destroyed.
  std::unique_ptr<CMachine> emptied;
  CPendingEvents events;
  Guard guard(*this);
  CMachine* machine = Lookup(address);
  if (!machine) return false;
  const bool held = machine->TerminateSession(number, code, events);
  if (!machine->HasSessions()) emptied = Take(address);
  return held;
}

void CMachineMap::Serialize(CArchive& archive) {
  Guard guard(*this);
  if (archive.IsStoring()) {
    archive.WriteCount(GetCount());
    for (auto& [address, machine] : *this) {
      archive.WriteText(address);
      archive.WriteObject(machine);
    }
    return;
  }
  RemoveAll();
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    const std::string address = archive.ReadText();
    std::unique_ptr<CMachine> machine = archive.ReadObject<CMachine>();
    if (!machine) continue;
    std::unique_ptr<CMachine> replaced(Lookup(address));
    SetAt(address, machine.release());
  }
}

void CMachineMap::CheckTimeouts() {
  std::vector<CSession*> due;
  {
    Guard guard(*this);
    for (auto& [address, machine] : *this) machine->CheckTimeouts(due);
  }
  // Each of these was claimed under its machine's lock: nobody else ends it
  // or tells it to exit, so it stays alive until its own sequence does.
  for (CSession* session : due) {
    try {
      session->EndClaimed(CSession::kExitIdle);
    } catch (...) {
      platform::ReportCaughtFailure("CMachineMap::CheckTimeouts()", "ignoring");
    }
  }
}

std::unique_ptr<CMachine> CMachineMap::Take(const std::string& address) {
  Guard guard(*this);
  std::unique_ptr<CMachine> machine(Lookup(address));
  if (!machine) return machine;
  RemoveKey(address);
  // Its sessions leave it while the map is still locked: a session that
  // ends from now on finds no machine and exits on its own, so none is
  // destroyed while the machine, out of the map, still holds it.
  machine->TerminateAllSessions(static_cast<uint32_t>(-1));
  return machine;
}

void CMachineMap::RemoveMachine(const std::string& address) {
  // Destroyed here, after Take has released the map.
  Take(address);
}

bool CMachineMap::RemoveMachineOfUser(const std::string& userName) {
  std::unique_ptr<CMachine> machine;
  {
    Guard guard(*this);
    for (auto& [address, candidate] : *this) {
      if (candidate->UserName == userName) {
        // A copy: the key dies with the map entry it belongs to.
        machine = Take(std::string(address));
        break;
      }
    }
  }
  return machine != nullptr;
}

void CMachineMap::RemoveAll() {
  std::vector<std::unique_ptr<CMachine>> machines;
  {
    Guard guard(*this);
    for (auto& [address, machine] : *this) {
      // As in Take: the sessions leave with the map locked.
      machine->TerminateAllSessions(static_cast<uint32_t>(-1));
      machines.emplace_back(machine);
    }
    CLockableMap<CMachine>::RemoveAll();
  }
}
