// The machines map under concurrency: the tick's walk over idle sessions
// (datagram sessions left to their service's thread) and events sent only
// after the map's lock is released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "access/CMachineMap.h"
#include "framework/CEngineLink.h"
#include "framework/CSession.h"
#include "framework/CUDPService.h"
#include "framework/CUDPSession.h"
#include "logging/CLogManager.h"
#include "platform/Clock.h"
#include "tests/access/AccessTestSupport.h"

namespace {

using namespace std::chrono_literals;

// A session that never runs a thread (like a datagram session): it records
// its exits.
class PlainSession : public CSession {
 public:
  PlainSession(const std::string& address, bool idle) {
    m_clientAddress = address;
    SetTimeout(true, 60);
    // Past the deadline at once, without waiting for the clock.
    if (idle) m_idleDeadline = platform::GetTickCount() - 1000;
  }
  void Exit(uint32_t code) override {
    ++exits;
    lastCode = code;
  }
  std::atomic<int> exits{0};
  std::atomic<uint32_t> lastCode{99};
};

// The engine as the machines see it: ending sessions goes through the map,
// and every event is recorded with whether the map's lock was free then.
class MapLink : public CEngineLink {
 public:
  explicit MapLink(CMachineMap& map) : m_map(map) { Set(this); }
  ~MapLink() override {
    Set(nullptr);
    for (auto& probe : m_probes) probe.join();
  }

  bool RegisterSession(CSession&) override { return true; }
  void TerminateSession(CSession& session, uint32_t code) override { m_map.EndSession(session, code); }
  bool IsAllowed(const CRight*, CSession&, uint32_t) override { return true; }
  CLogManager& GetLogManager() override { return m_logManager; }
  void WriteAuditLine(const std::string&, uint32_t, const std::string&) override {}
  bool UserHasPassword(const std::string&) override { return false; }

  void SendEvent(uint32_t code, const std::string& first, const std::string& second,
                 const std::string&) override {
    // Another thread tries the map's lock; if the sender held it, the probe
    // would still be waiting when the bound runs out (it is joined at the end).
    auto taken = std::make_shared<std::atomic<bool>>(false);
    m_probes.emplace_back([this, taken] {
      CMachineMap::Guard guard(m_map);
      *taken = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!*taken && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    events.emplace_back(code, first, second, taken->load());
  }

  // code, first, second text, whether the map was free
  std::vector<std::tuple<uint32_t, std::string, std::string, bool>> events;

 private:
  CMachineMap& m_map;
  CLogManager m_logManager;
  std::vector<std::thread> m_probes;
};

// A datagram service that only runs its thread (no socket).
class QuietDatagramService : public CUDPService {
 public:
  QuietDatagramService() : CUDPService(0, "Test", "Test", false) { m_enabled = 0; }
  ~QuietDatagramService() override { EndServiceThread(); }
};

// A datagram session, idle at once, that says on which thread it was told to
// exit (it is destroyed on the service's thread, so it reports outside).
class DatagramSession : public CUDPSession {
 public:
  DatagramSession(CUDPService& service, uint32_t key, const std::string& address, std::atomic<uint32_t>& exitThread,
                  std::atomic<uint32_t>& exitCode)
      : CUDPSession(service), m_exitThread(exitThread), m_exitCode(exitCode) {
    m_key = key;
    m_clientAddress = address;
    SetTimeout(true, 60);
    m_idleDeadline = platform::GetTickCount() - 1000;
  }
  void Exit(uint32_t code) override {
    m_exitCode = code;
    m_exitThread = platform::GetCurrentThreadId();
    CUDPSession::Exit(code);
  }

 private:
  std::atomic<uint32_t>& m_exitThread;
  std::atomic<uint32_t>& m_exitCode;
};

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

uint32_t g_number = 0;
uint32_t NextNumber() { return ++g_number; }

class MachineMapTest : public TestStore {
 protected:
  // Sessions outlive the map, which tells those still attached to exit.
  PlainSession& Session(const std::string& address, bool idle) { return sessions.emplace_back(address, idle); }

  TestAccessLink access;
  std::list<PlainSession> sessions;
  CMachineMap map;
  MapLink link{map};
};

// Regression: the tick ended idle sessions while it walked the machine's
// session list and the map, erasing and destroying what it walked.
TEST_F(MachineMapTest, TwoIdleSessionsOfOneMachineEndInTheSameTick) {
  PlainSession& a = Session("10.0.0.1", true);
  PlainSession& b = Session("10.0.0.1", true);
  PlainSession& busy = Session("10.0.0.2", false);
  for (PlainSession* s : {&a, &b, &busy}) map.AttachSession(*s, NextNumber, nullptr);
  map.CheckTimeouts();
  EXPECT_EQ(a.exits, 1);
  EXPECT_EQ(a.lastCode, CSession::kExitIdle);
  EXPECT_EQ(b.exits, 1);
  EXPECT_EQ(b.lastCode, CSession::kExitIdle);
  EXPECT_EQ(busy.exits, 0);
  CMachineMap::Guard guard(map);
  EXPECT_EQ(map.Lookup("10.0.0.1"), nullptr);  // its last session went
  EXPECT_NE(map.Lookup("10.0.0.2"), nullptr);
}

// A session whose end the tick claimed is told to exit once, by the tick,
// even when its machine is destroyed in between.
TEST_F(MachineMapTest, AClaimedSessionIsLeftToItsClaimerWhenTheMachineGoes) {
  PlainSession& idle = Session("10.0.0.3", true);
  PlainSession& other = Session("10.0.0.3", false);
  map.AttachSession(idle, NextNumber, nullptr);
  map.AttachSession(other, NextNumber, nullptr);
  std::vector<CSession*> due;
  {
    CMachineMap::Guard guard(map);
    map.Lookup("10.0.0.3")->CheckTimeouts(due);
  }
  ASSERT_EQ(due, std::vector<CSession*>{&idle});
  idle.End(CSession::kExitFailed);  // its own thread comes too late
  map.RemoveMachine("10.0.0.3");
  EXPECT_EQ(idle.exits, 0);
  EXPECT_EQ(other.exits, 1);
  EXPECT_EQ(other.lastCode, static_cast<uint32_t>(-1));
  idle.EndClaimed(CSession::kExitIdle);
  EXPECT_EQ(idle.exits, 1);
  EXPECT_EQ(idle.lastCode, CSession::kExitIdle);
}

// Regression: events were sent with the map (and a machine) locked, so a slow
// console would have stalled every session start and end.
TEST_F(MachineMapTest, EventsAreSentWithTheMapReleased) {
  PlainSession& first = Session("10.0.0.4", false);
  PlainSession& second = Session("10.0.0.4", false);
  PlainSession& lone = Session("10.0.0.5", false);
  map.AttachSession(first, NextNumber, [](const std::string&) { return std::string("Alice"); });
  map.AttachSession(second, NextNumber, nullptr);
  map.AttachSession(lone, NextNumber, nullptr);
  map.EndSession(first, 0);
  map.EndSession(second, 0);  // the last one: the machine goes too
  map.RemoveMachine("10.0.0.5");
  // A console's end of a session, the machine's last.
  PlainSession& ended = Session("10.0.0.7", false);
  map.AttachSession(ended, NextNumber, nullptr);
  EXPECT_FALSE(map.TerminateSession("10.0.0.7", ended.m_sessionNumber + 1, 2));
  EXPECT_TRUE(map.TerminateSession("10.0.0.7", ended.m_sessionNumber, 2));

  std::vector<uint32_t> codes;
  for (const auto& [code, a, b, free] : link.events) {
    codes.push_back(code);
    EXPECT_TRUE(free) << "event " << code << " was sent with the map locked";
  }
  // New machine: levels 1 then (for Guest) 0, then 71; session ends, the
  // machine's end after its last session's.
  EXPECT_EQ(codes, (std::vector<uint32_t>{72, 71, 72, 71, 76, 76, 73, 73, 72, 71, 76, 73}));
  EXPECT_EQ(std::get<1>(link.events[1]), "10.0.0.4");
  EXPECT_EQ(std::get<2>(link.events[1]), "Alice");
  EXPECT_EQ(first.exits, 1);
  EXPECT_EQ(lone.exits, 1);
  EXPECT_EQ(ended.exits, 1);
  EXPECT_EQ(ended.lastCode, 2u);
  CMachineMap::Guard guard(map);
  EXPECT_EQ(map.Lookup("10.0.0.7"), nullptr);
}

// Regression: the tick claimed a datagram session's end and ran its ending
// sequence on the tick's thread, while the service's thread, which alone may
// use and destroy the session, could be handling a datagram of it. The tick
// now leaves the check to that thread, which ends the session there.
TEST_F(MachineMapTest, AnIdleDatagramSessionIsEndedOnItsServiceThread) {
  QuietDatagramService service;
  service.Start();
  ASSERT_TRUE(WaitUntil([&] { return service.IsRunning(); }));
  std::atomic<uint32_t> exitThread{0};
  std::atomic<uint32_t> exitCode{99};
  auto owned = std::make_unique<DatagramSession>(service, 5, "10.0.0.6", exitThread, exitCode);
  map.AttachSession(*owned, NextNumber, nullptr);
  service.AddSession(std::move(owned));

  map.CheckTimeouts();
  ASSERT_TRUE(WaitUntil([&] { return service.SessionCount() == 0; }));
  EXPECT_EQ(exitThread, service.ThreadId());
  EXPECT_EQ(exitCode, CSession::kExitIdle);
  CMachineMap::Guard guard(map);
  EXPECT_EQ(map.Lookup("10.0.0.6"), nullptr);
}

}  // namespace
