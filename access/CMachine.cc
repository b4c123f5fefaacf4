#include "access/CMachine.h"

#include <chrono>
#include <cstdio>

#include "framework/CEngineLink.h"
#include "framework/CSession.h"
#include "platform/Clock.h"

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::Now().time_since_epoch()).count();
}

void SendEvent(uint32_t code, const std::string& a, const std::string& b, const std::string& c) {
  if (CEngineLink* link = CEngineLink::Get()) link->SendEvent(code, a, b, c);
}

}  // namespace

CMachine::CMachine() : Created(NowSeconds()) {}

CMachine::CMachine(const std::string& address) : Address(address), Created(NowSeconds()) {}

CMachine::~CMachine() {
  try {
    TerminateAllSessions(static_cast<uint32_t>(-1));
    // The presence time is booked to the user once the user database exists;
    // until then nothing is booked and the number reported is 0.
    SendEvent(73, Address, "0", "");
  } catch (...) {
  }
}

void CMachine::SetSecurityLevel(int32_t level) {
  SecurityLevel = level;
  SendEvent(72, Address, UserName, std::to_string(level));
}

void CMachine::AddSession(CSession* session) {
  Exclusive lock(*this);
  sessions[session->m_sessionNumber] = session;
}

CSession* CMachine::RemoveSession(uint32_t number) {
  Exclusive lock(*this);
  const auto it = sessions.find(number);
  if (it == sessions.end()) return nullptr;
  CSession* session = it->second;
  sessions.erase(it);
  return session;
}

CSession* CMachine::FindSession(uint32_t number) {
  Exclusive lock(*this);
  const auto it = sessions.find(number);
  return it == sessions.end() ? nullptr : it->second;
}

bool CMachine::TerminateSession(uint32_t number, uint32_t reason) {
  Exclusive lock(*this);
  CSession* session = RemoveSession(number);
  if (!session) return false;
  // Traffic is booked to the user by the user database once it exists; a
  // count not booked is reported as 0.
  SendEvent(76, Address, std::to_string(number), "0 0 0 0");
  session->m_machine = nullptr;
  // Last touch: once told to exit, the session's thread may destroy it.
  session->Exit(reason);
  return true;
}

void CMachine::TerminateAllSessions(uint32_t reason) {
  Exclusive lock(*this);
  for (auto& [number, session] : sessions) {
    session->m_machine = nullptr;
    session->Exit(reason);
  }
  sessions.clear();
}

void CMachine::CheckTimeouts() {
  Exclusive lock(*this);
  for (auto& [number, session] : sessions) {
    try {
      session->CheckTimeout();
    } catch (...) {
    }
  }
}

bool CMachine::HasSessions() {
  Exclusive lock(*this);
  return !sessions.empty();
}
