// The accept handler of one TCP service holds up nothing but that service:
// while it runs (accepting, creating and starting a session) another service
// can still be stopped and destroyed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/CTCPService.h"
#include "framework/CTCPSession.h"
#include "net/X1Socket.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"

namespace {

using namespace std::chrono_literals;

// Its session creation waits until the test lets it go (or 10 s pass), and
// notes whether the other service was gone by then.
class SlowService : public CTCPService {
 public:
  platform::Event entered{true, false};
  platform::Event release{true, false};
  std::atomic<bool>* otherDestroyed = nullptr;
  std::atomic<bool> otherGoneDuringAccept{false};
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override {
    entered.Set();
    release.Wait(10000);
    otherGoneDuringAccept = otherDestroyed->load();
    ::close(static_cast<int>(acceptedHandle));
    return nullptr;
  }
};

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  return fd;
}

void Prepare(CTCPService& service) {
  service.m_portNumber = 0;
  service.m_interfaceChosen = 1;
  service.m_interfaceAddress = "127.0.0.1";
  service.Listen();
}

// Regression: the lock of the listener table was held through every accept
// and session start, so any other service's stop or destruction waited for it.
TEST(TCPServiceAccept, AnAcceptInProgressHoldsUpOnlyItsOwnService) {
  { X1Socket windowThread; }  // this thread runs the accept handlers
  SlowService slow;
  Prepare(slow);
  auto other = std::make_unique<CTCPService>();
  Prepare(*other);
  ASSERT_EQ(slow.Running(), CService::kRunning);
  ASSERT_EQ(other->Running(), CService::kRunning);

  std::atomic<bool> destroyed{false};
  slow.otherDestroyed = &destroyed;
  std::thread console([&] {
    slow.entered.Wait(10000);
    other->Stop();
    other.reset();
    destroyed = true;
    slow.release.Set();
  });
  const int client = ConnectTo(slow.ListeningPort());
  // Pumps the window thread's messages: the accept handler runs in here and
  // returns once the other service is gone (or the release times out).
  auto queue = platform::MessageQueue::Current();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  platform::Message message;
  while (!slow.entered.IsSet() || !slow.release.IsSet()) {
    if (std::chrono::steady_clock::now() > deadline) break;
    if (queue->Get(message, std::chrono::steady_clock::now() + 50ms)) X1Socket::DispatchWindowMessage(message);
  }
  console.join();
  EXPECT_TRUE(slow.otherGoneDuringAccept) << "the other service waited for this service's accept";
  close(client);
  slow.Stop();
}

}  // namespace
