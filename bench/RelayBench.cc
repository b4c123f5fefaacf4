// Throughput of a relay driven by X1Socket notifications against a plain
// blocking relay, over loopback, in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net/X1Socket.h"
#include "platform/Thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRelayBuffer = 256 * 1024;
constexpr size_t kSourceChunk = 256 * 1024;

int ListenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof name;
  if (bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  *port = ntohs(name.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The relay under test: one session thread per relayed connection, woken by
// read notifications of the client side.
class RelaySession : public platform::Thread {
 public:
  RelaySession(uint32_t clientHandle, uint16_t sinkPort) : m_clientHandle(clientHandle), m_sinkPort(sinkPort) {}
  std::atomic<uint64_t> wakeUps{0};

 protected:
  bool InitInstance() override {
    m_client.Attach(m_clientHandle);
    m_server.Create(X1Socket::kStream);
    m_server.Connect("127.0.0.1", m_sinkPort);
    m_client.SetEventMask(X1Socket::kSessionMask);
    m_client.EnableNotifications();
    return true;
  }
  void OnThreadMessage(const platform::Message& message) override {
    if (message.wParam != m_client.GetHandle()) return;
    ++wakeUps;
    if (message.code == X1Socket::kMsgRead) {
      const int got = m_client.Recv(m_buffer.data(), static_cast<int>(m_buffer.size()));
      if (got > 0) m_server.Send(m_buffer.data(), got);
    } else if (message.code == X1Socket::kMsgClose) {
      m_client.Close();
      m_server.Close();
      PostQuit();
    }
  }

 private:
  uint32_t m_clientHandle;
  uint16_t m_sinkPort;
  X1Socket m_client;
  X1Socket m_server;
  std::vector<char> m_buffer = std::vector<char>(kRelayBuffer);
};

struct Result {
  double seconds = 0;
  uint64_t received = 0;
  uint64_t wakeUps = 0;
};

// Source -> relay -> sink; the relay is set up by `relay` given the listening
// relay socket's accepted client and the sink's port.
template <class Relay>
Result Run(uint64_t total, Relay relay) {
  uint16_t sinkPort = 0;
  uint16_t relayPort = 0;
  const int sinkListener = ListenLoopback(&sinkPort);
  const int relayListener = ListenLoopback(&relayPort);
  Result result;
  std::thread sink([&] {
    const int fd = accept(sinkListener, nullptr, nullptr);
    std::vector<char> buffer(kRelayBuffer);
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      result.received += static_cast<uint64_t>(n);
    }
    close(fd);
  });
  const auto start = Clock::now();
  std::thread source([&] {
    const int fd = ConnectLoopback(relayPort);
    std::vector<char> chunk(kSourceChunk, 'x');
    for (uint64_t sent = 0; sent < total;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent));
      if (!WriteAll(fd, chunk.data(), piece)) break;
      sent += piece;
    }
    close(fd);
  });
  const int client = accept(relayListener, nullptr, nullptr);
  result.wakeUps = relay(client, sinkPort);
  source.join();
  sink.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(sinkListener);
  close(relayListener);
  return result;
}

uint64_t PlainRelay(int client, uint16_t sinkPort) {
  const int server = ConnectLoopback(sinkPort);
  std::vector<char> buffer(kRelayBuffer);
  uint64_t wakeUps = 0;
  for (;;) {
    const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
    ++wakeUps;
    if (n <= 0 || !WriteAll(server, buffer.data(), static_cast<size_t>(n))) break;
  }
  close(client);
  close(server);
  return wakeUps;
}

uint64_t X1Relay(int client, uint16_t sinkPort) {
  RelaySession session(static_cast<uint32_t>(client), sinkPort);
  session.CreateThread();
  session.WaitForEnd();
  return session.wakeUps.load();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t total = mebibytes * 1024 * 1024;
  X1Socket first;  // this thread is the window thread; the relay uses no callbacks
  Result best[2];
  std::vector<double> ratios;
  for (int round = 0; round < 3; ++round) {
    const Result plain = Run(total, PlainRelay);
    const Result notified = Run(total, X1Relay);
    if (plain.received != total || notified.received != total) {
      std::fprintf(stderr, "short transfer: %llu / %llu of %llu\n", (unsigned long long)plain.received,
                   (unsigned long long)notified.received, (unsigned long long)total);
      return 1;
    }
    ratios.push_back(plain.seconds / notified.seconds);
    std::printf("round %d: plain %.0f MB/s, X1Socket %.0f MB/s, ratio %.2f\n", round + 1,
                total / 1e6 / plain.seconds, total / 1e6 / notified.seconds, ratios.back());
    if (round == 0 || plain.seconds < best[0].seconds) best[0] = plain;
    if (round == 0 || notified.seconds < best[1].seconds) best[1] = notified;
  }
  const double megabytes = total / 1e6;
  std::printf("stream %llu MiB, relay buffer %zu KiB, best of 3\n", (unsigned long long)mebibytes,
              kRelayBuffer / 1024);
  std::printf("plain blocking relay: %.0f MB/s, %.1f reads per MB\n", megabytes / best[0].seconds,
              best[0].wakeUps / megabytes);
  std::printf("X1Socket relay:       %.0f MB/s, %.1f wake-ups per MB\n", megabytes / best[1].seconds,
              best[1].wakeUps / megabytes);
  std::sort(ratios.begin(), ratios.end());
  std::printf("throughput ratio X1Socket / plain: %.2f best against best, %.2f median of the rounds\n",
              best[0].seconds / best[1].seconds, ratios[ratios.size() / 2]);
  return 0;
}
