#include "access/CMachineMap.h"

#include <memory>

#include "framework/CEngineLink.h"
#include "framework/CSession.h"
#include "platform/CArchive.h"

CMachineMap::~CMachineMap() { RemoveAll(); }

void CMachineMap::AttachSession(CSession& session, const std::function<uint32_t()>& nextNumber,
                                const std::function<std::string(const std::string&)>& userForAddress) {
  bool created = false;
  CMachine* machine = nullptr;
  {
    Guard guard(*this);
    machine = Lookup(session.m_clientAddress);
    if (!machine) {
      auto fresh = std::make_unique<CMachine>(session.m_clientAddress);
      const std::string user = userForAddress ? userForAddress(session.m_clientAddress) : std::string();
      if (user.empty()) {
        fresh->UserName = "Guest";
        fresh->SetSecurityLevel(0);
      } else {
        fresh->UserName = user;
        fresh->SetSecurityLevel(1);
        if (user == "Guest") fresh->SetSecurityLevel(0);
      }
      machine = fresh.release();
      SetAt(machine->Address, machine);
      created = true;
    }
    session.m_machine = machine;
    session.m_userName = machine->UserName;
    session.m_securityLevel = machine->SecurityLevel;
    if (session.m_sessionNumber == 0) session.m_sessionNumber = nextNumber();
    machine->AddSession(&session);
    if (created) {
      if (CEngineLink* link = CEngineLink::Get()) {
        link->SendEvent(71, machine->Address, machine->UserName, std::to_string(machine->SecurityLevel));
      }
    }
  }
}

void CMachineMap::EndSession(CSession& session, uint32_t code) {
  bool held = false;
  {
    Guard guard(*this);
    CMachine* machine = Lookup(session.m_clientAddress);
    if (machine && machine == session.m_machine) {
      held = machine->TerminateSession(session.m_sessionNumber, code);
      // From here the session may be gone; only the machine is used.
      if (held && !machine->HasSessions()) {
        RemoveKey(machine->Address);
        delete machine;
      }
    }
  }
  if (!held) session.Exit(code);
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
  Guard guard(*this);
  for (auto& [address, machine] : *this) {
    try {
      machine->CheckTimeouts();
    } catch (...) {
    }
  }
}

void CMachineMap::RemoveMachine(const std::string& address) {
  Guard guard(*this);
  std::unique_ptr<CMachine> machine(Lookup(address));
  if (machine) RemoveKey(address);
}

void CMachineMap::RemoveAll() {
  Guard guard(*this);
  for (auto& [address, machine] : *this) delete machine;
  CLockableMap<CMachine>::RemoveAll();
}
