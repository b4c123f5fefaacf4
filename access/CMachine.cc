/*
 * Implements a client machine's bookkeeping: its sessions by number under the machine's exclusive
 * lock, and the booking of their traffic and of the machine's presence time to a user record in
 * the user database. Ending one session removes it from the map, books its four byte counts to the
 * session's user, queues event 76 with those counts, detaches the session and only then tells it
 * to exit. Announcements go through a CPendingEvents, either the caller's or a local one. The
 * destructor ends any remaining sessions before booking presence time and sending event 73
 * directly.
 */
#include "access/CMachine.h"

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "access/CAccessLink.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CUser.h"
#include "framework/CEngineLink.h"
#include "framework/CPendingEvents.h"
#include "framework/CSession.h"
#include "platform/CArchive.h"
#include "platform/Clock.h"
#include "platform/EventRecord.h"

namespace {

// Whole seconds since the clock's epoch. Created and the presence time in the destructor are both
// measured with it, so their difference is in seconds.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::Now().time_since_epoch()).count();
}

void SendEvent(uint32_t code, const std::string& a, const std::string& b, const std::string& c) {
  // With no engine link the event is dropped and nothing else happens.
  if (CEngineLink* link = CEngineLink::Get()) link->SendEvent(code, a, b, c);
}

// Counters stop at their largest value instead of wrapping back to small ones.
void AddSaturating(uint32_t& counter, uint64_t amount) {
  // The addition is done in 64 bits so it cannot wrap: a counter at 4,294,967,290 plus 10 gives
  // 4,294,967,300, which is clamped to 4,294,967,295.
  const uint64_t sum = counter + amount;
  counter = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// The user of that name under the database's lock, handed to `book`; false
// when there is no such user (or no user database).
template <class Book>
bool WithUser(const std::string& name, Book book) {
  CAccessLink* link = CAccessLink::Get();
  if (!link) return false;
  CGroupMemberDatabase& database = link->UserDatabase();
  // The user is touched only while this guard holds the database lock. `book` runs inside it, and
  // the pointer is not kept past it.
  CGroupMemberDatabase::Guard guard(database);
  auto* user = static_cast<CUser*>(database.FindMember(name, false));
  if (!user) return false;
  book(*user);
  return true;
}

}  // namespace

CMachine::CMachine() : Created(NowSeconds()) {}

CMachine::CMachine(const std::string& address) : Address(address), Created(NowSeconds()) {}

CMachine::~CMachine() {
  try {
    // Sessions are ended first, so their traffic is booked before the presence time. The reason -1
    // becomes 4,294,967,295 once cast.
    TerminateAllSessions(static_cast<uint32_t>(-1));
    const int64_t present = NowSeconds() - Created;
    // A span of zero or less books 0, and one beyond 32 bits is capped at UINT32_MAX. For example,
    // created at 1000 and now 1600 gives 600 seconds.
    const uint32_t seconds = present > 0 ? static_cast<uint32_t>(std::min<int64_t>(present, UINT32_MAX)) : 0;
    const bool booked = WithUser(UserName, [&](CUser& user) { AddSaturating(user.TimeOnLine, seconds); });
    // The event reports 0 seconds when no user of that name was found, so it matches what was
    // actually booked.
    SendEvent(73, Address, std::to_string(booked ? seconds : 0), "");
  } catch (...) {
    // A destructor must not let an exception out, so any failure is reported and the machine still
    // goes away.
    platform::ReportCaughtFailure("CMachine::~CMachine()", "the machine's time may be unbooked");
  }
}

CMachine::Traffic CMachine::BookTraffic(const CSession& session) {
  Traffic traffic;
  const bool twoEnded = session.m_hasServerSide != 0;
  // A session whose protocol logged a user in is booked to that user.
  const std::string& userName = session.m_userName.empty() ? UserName : session.m_userName;
  // The counts are read only inside the callback, so when no user is found every field of the
  // returned Traffic stays 0.
  WithUser(userName, [&](CUser& user) {
    traffic.sentToClient = session.BytesSentToClient();
    traffic.receivedFromClient = session.BytesReceivedFromClient();
    AddSaturating(user.ClientSendTraffic, traffic.sentToClient);
    AddSaturating(user.ClientRecvTraffic, traffic.receivedFromClient);
    // Server-side counts are read only for sessions with a server side. For the rest they stay 0
    // both on the user and in the result.
    if (twoEnded) {
      traffic.sentToServer = session.BytesSentToServer();
      traffic.receivedFromServer = session.BytesReceivedFromServer();
      AddSaturating(user.NonClientSendTraffic, traffic.sentToServer);
      AddSaturating(user.NonClientRecvTraffic, traffic.receivedFromServer);
    }
  });
  return traffic;
}

void CMachine::Serialize(CArchive& archive) {
  archive.Transfer(Address);
  archive.Transfer(UserName);
  archive.Transfer(SecurityLevel);
  // Created goes to the archive as 32 bits, and the value is written back only when loading, so
  // storing leaves Created untouched.
  uint32_t created = static_cast<uint32_t>(Created);
  archive.Transfer(created);
  if (archive.IsLoading()) Created = created;
}

void CMachine::SetSecurityLevel(int32_t level) {
  // A local batch, so the event 72 announcement is released when the batch goes away at the end of
  // this call.
  CPendingEvents events;
  SetSecurityLevel(level, events);
}

void CMachine::SetSecurityLevel(int32_t level, CPendingEvents& events) {
  SecurityLevel = level;
  events.Add(72, Address, UserName, std::to_string(level));
}

void CMachine::AddSession(CSession* session) {
  Exclusive lock(*this);
  // A duplicate number overwrites the earlier entry.
  sessions[session->m_sessionNumber] = session;
}

CSession* CMachine::RemoveSession(uint32_t number) {
  Exclusive lock(*this);
  const auto it = sessions.find(number);
  // An unknown number returns null and leaves the map unchanged.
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
  CPendingEvents events;
  return TerminateSession(number, reason, events);
}

bool CMachine::TerminateSession(uint32_t number, uint32_t reason, CPendingEvents& events) {
  Exclusive lock(*this);
  CSession* session = RemoveSession(number);
  if (!session) return false;
  // Booked before the event is built, so the event reports exactly the counts added to the user.
  const Traffic booked = BookTraffic(*session);
  char counts[64];
  // 64 bytes is ample: four ten-digit counts and three spaces need 43 characters plus the
  // terminator.
  std::snprintf(counts, sizeof counts, "%u %u %u %u", booked.sentToClient, booked.receivedFromClient,
                booked.sentToServer, booked.receivedFromServer);
  events.Add(76, Address, std::to_string(number), counts);
  // Detached before Exit, so the session no longer points at this machine once its thread takes
  // over.
  session->m_machine = nullptr;
  // Last touch: once told to exit, the session's thread may destroy it.
  session->Exit(reason);
  return true;
}

void CMachine::TerminateAllSessions(uint32_t reason) {
  Exclusive lock(*this);
  for (auto& [number, session] : sessions) {
    BookTraffic(*session);
    session->m_machine = nullptr;
    // A session whose end was claimed (by its own thread, or by the tick that
    // is about to end it) is told to exit by the claimer, which finds it
    // gone from here; telling it now could let its owner destroy it under
    // the claimer.
    if (!session->EndClaimedAlready()) session->Exit(reason);
  }
  // Cleared after the loop rather than erased inside it, which keeps the range-for iterators
  // valid.
  sessions.clear();
}

void CMachine::CheckTimeouts(std::vector<CSession*>& due) {
  Exclusive lock(*this);
  for (auto& [number, session] : sessions) {
    try {
      if (session->ClaimTimeout()) due.push_back(session);
    } catch (...) {
      platform::ReportCaughtFailure("CMachine::CheckTimeouts()", "ignoring");
    }
  }
}

std::vector<uint32_t> CMachine::SessionNumbers() {
  Exclusive lock(*this);
  std::vector<uint32_t> numbers;
  // std::map walks its keys in ascending order, so the numbers come out sorted, for example 3, 7,
  // 12.
  for (const auto& [number, session] : sessions) numbers.push_back(number);
  return numbers;
}

bool CMachine::HasSessions() {
  Exclusive lock(*this);
  return !sessions.empty();
}
