// The datagram service's thread: where its socket's reads and its sessions'
// ends are handled, the session table's replace and drop rules, and a
// service that is started disabled or destroyed with sessions left.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/CUDPService.h"
#include "framework/CUDPSession.h"
#include "platform/Clock.h"
#include "platform/ThreadMessage.h"

namespace {

bool WaitUntil(const std::function<bool()>& condition, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (condition()) return true;
    platform::Sleep(5);
  }
  return condition();
}

struct Events {
  std::mutex mutex;
  std::vector<uint32_t> readThreads;
  std::vector<uint32_t> destroyedOnThread;
  std::vector<uint32_t> exitCodes;
};

class RecordingSession : public CUDPSession {
 public:
  RecordingSession(CUDPService& service, Events& events, uint32_t key) : CUDPSession(service), m_events(events) {
    m_key = key;
  }
  ~RecordingSession() override {
    std::lock_guard lock(m_events.mutex);
    m_events.destroyedOnThread.push_back(platform::GetCurrentThreadId());
  }
  void Exit(uint32_t code) override {
    {
      std::lock_guard lock(m_events.mutex);
      m_events.exitCodes.push_back(code);
    }
    CUDPSession::Exit(code);
  }

 private:
  Events& m_events;
};

class RecordingService : public CUDPService {
 public:
  explicit RecordingService(Events& events) : CUDPService(0, "Test", "Test", false), m_events(events) {}
  ~RecordingService() override { EndServiceThread(); }

 protected:
  void OnRead(uint32_t handle) override {
    char buffer[64];
    std::string host;
    uint16_t port = 0;
    if (m_socket && handle == m_socket->GetHandle()) m_socket->RecvFrom(buffer, sizeof buffer, host, port);
    std::lock_guard lock(m_events.mutex);
    m_events.readThreads.push_back(platform::GetCurrentThreadId());
  }

 private:
  Events& m_events;
};

void SendDatagram(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

TEST(UDPService, DisabledServiceHasAThreadAndListensOnItWhenEnabled) {
  Events events;
  RecordingService service(events);
  service.m_enabled = 0;
  service.Start();
  ASSERT_TRUE(WaitUntil([&] { return service.IsRunning(); }));
  // A call run on the service's thread returns only after the thread's start,
  // which reads the enabled flag: only then is the flag changed below.
  service.Stop();
  EXPECT_EQ(service.BoundPort(), 0);
  EXPECT_EQ(service.Running(), CService::kNotRunning);

  // Enabled and restarted from this thread: the socket is the service
  // thread's, so its reads are handled there.
  service.m_enabled = 1;
  service.Restart();
  EXPECT_EQ(service.Running(), CService::kRunning);
  ASSERT_NE(service.BoundPort(), 0);
  SendDatagram(service.BoundPort());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(events.mutex);
    return !events.readThreads.empty();
  }));
  EXPECT_EQ(events.readThreads.front(), service.ThreadId());

  service.Stop();
  EXPECT_EQ(service.BoundPort(), 0);
  EXPECT_EQ(service.Running(), CService::kNotRunning);
  service.Terminate();
  EXPECT_FALSE(service.IsRunning());
}

TEST(UDPService, SessionsEndAndAreDestroyedOnTheServiceThread) {
  Events events;
  auto service = std::make_unique<RecordingService>(events);
  service->Start();
  ASSERT_TRUE(WaitUntil([&] { return service->BoundPort() != 0; }));

  auto first = std::make_unique<RecordingSession>(*service, events, 7);
  RecordingSession* firstRaw = first.get();
  service->AddSession(std::move(first));
  // A second session under the same key replaces the first, which ends.
  auto second = std::make_unique<RecordingSession>(*service, events, 7);
  RecordingSession* secondRaw = second.get();
  service->AddSession(std::move(second));
  EXPECT_EQ(service->FindSession(7), secondRaw);
  EXPECT_NE(service->FindSession(7), firstRaw);
  EXPECT_EQ(service->SessionCount(), 1u);

  // A session the table does not hold is not the service's to destroy.
  RecordingSession foreign(*service, events, 7);
  service->DropSession(&foreign);
  EXPECT_EQ(service->FindSession(7), secondRaw);

  // Idle, as seen from another thread (the engine's tick): ended with code
  // 2, then dropped and destroyed on the service's thread.
  auto idle = std::make_unique<RecordingSession>(*service, events, 8);
  idle->SetTimeout(true, 0);
  RecordingSession* idleRaw = idle.get();
  const uint64_t idleSerial = idle->m_serial;
  service->AddSession(std::move(idle));
  platform::Sleep(5);
  EXPECT_FALSE(idleRaw->ClaimTimeout());
  ASSERT_TRUE(WaitUntil([&] { return service->FindSession(8) == nullptr; }));
  {
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.exitCodes, (std::vector<uint32_t>{0, 2}));
    ASSERT_EQ(events.destroyedOnThread.size(), 2u);  // the replaced one and the idle one
    EXPECT_EQ(events.destroyedOnThread.back(), service->ThreadId());
  }

  // A late message about a session that is gone finds nothing.
  platform::PostThreadMessage(service->ThreadId(), CUDPSession::kDropSessionMessage, 8, idleSerial);

  // Destroying the service ends and destroys what is left.
  const uint32_t serviceThread = service->ThreadId();
  service.reset();
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.exitCodes.size(), 3u);
  EXPECT_EQ(events.destroyedOnThread.back(), serviceThread);
}

}  // namespace
