// Throughput of a relay driven by X1Socket notifications (X1SocketRelay, as
// the sessions relay: splice, and the copy it falls back to) against a plain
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
#include "net/X1SocketRelay.h"
#include "platform/Thread.h"

namespace {

using Clock = std::chrono::steady_clock;
// Read buffer used by both the plain relay and the sink.
constexpr size_t kRelayBuffer = 256 * 1024;
// What a session relays at most per read notification: the relay's own
// limit (its pipe, or its copy buffer).
constexpr int kRelayChunk = X1SocketRelay::kNoLimit;
// How many bytes the source hands to send at a time.
constexpr size_t kSourceChunk = 256 * 1024;

int ListenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back into *port.
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof name;
  // Any failure ends the program with status 1; a failed socket call shows up here as a failed
  // bind.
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
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; after
    // a short send, the loop continues from where it stopped.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The relay under test: one session thread per relayed connection, woken by
// read notifications of the client side, moving bytes as a session does.
class RelaySession : public platform::Thread {
 public:
  RelaySession(uint32_t clientHandle, uint16_t sinkPort, bool splice)
      : m_clientHandle(clientHandle), m_sinkPort(sinkPort), m_relay(splice) {}
  std::atomic<uint64_t> wakeUps{0};

 protected:
  // Runs on the session thread before any message arrives. It adopts the accepted descriptor,
  // connects a second socket to the sink, and only then turns on notifications for the client
  // side.
  bool InitInstance() override {
    m_client.Attach(m_clientHandle);
    m_server.Create(X1Socket::kStream);
    m_server.Connect("127.0.0.1", m_sinkPort);
    m_client.SetEventMask(X1Socket::kSessionMask);
    m_client.EnableNotifications();
    return true;
  }
  void OnThreadMessage(const platform::Message& message) override {
    // Notifications for the server socket are ignored; only the client side drives the relay.
    if (message.wParam != m_client.GetHandle()) return;
    ++wakeUps;
    if (message.code == X1Socket::kMsgRead) {
      m_relay.Relay(m_client, m_server, kRelayChunk);
    } else if (message.code == X1Socket::kMsgClose) {
      // Closing the server side gives the sink its end of stream, which ends the sink thread's
      // loop; PostQuit ends this thread, so that WaitForEnd returns.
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
  X1SocketRelay m_relay;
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
  // The sink counts every byte until end of stream; result.received is read only after this thread
  // has been joined.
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
  // Timing starts before the source connects and ends after both threads have finished, so it
  // covers connection setup and the final drain.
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
  // The listen backlog lets the source connect before this accept, and the chosen relay returns
  // only after the stream has ended.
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
    // Every recv counts, including the final one that sees end of stream.
    ++wakeUps;
    if (n <= 0 || !WriteAll(server, buffer.data(), static_cast<size_t>(n))) break;
  }
  // Closing server passes end of stream on to the sink.
  close(client);
  close(server);
  return wakeUps;
}

uint64_t X1Relay(int client, uint16_t sinkPort, bool splice) {
  // The session lives in this stack frame, so it must wait for its thread to end before returning.
  RelaySession session(static_cast<uint32_t>(client), sinkPort, splice);
  session.CreateThread();
  session.WaitForEnd();
  return session.wakeUps.load();
}
uint64_t X1SpliceRelay(int client, uint16_t sinkPort) { return X1Relay(client, sinkPort, true); }
uint64_t X1CopyRelay(int client, uint16_t sinkPort) { return X1Relay(client, sinkPort, false); }

}  // namespace

int main(int argc, char** argv) {
  // The arguments are the stream size in MiB (default 1024) and the number of rounds, clamped to
  // 1..20 (default 5); a non-numeric size gives 0.
  const uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::min(std::atoi(argv[2]), 20)) : 5;
  const uint64_t total = mebibytes * 1024 * 1024;
  X1Socket first;  // this thread is the window thread; the relay uses no callbacks
  struct Kind {
    const char* name;
    uint64_t (*relay)(int, uint16_t);
    std::vector<double> seconds;
    uint64_t wakeUps = 0;
  };
  Kind kinds[] = {{"plain blocking relay", PlainRelay, {}}, {"X1Socket relay, splice", X1SpliceRelay, {}},
                  {"X1Socket relay, copy", X1CopyRelay, {}}};
  std::vector<double> spliceRatios;
  std::vector<double> copyRatios;
  for (int round = 0; round < rounds; ++round) {
    double roundSeconds[3] = {};
    for (int k = 0; k < 3; ++k) {
      // The order turns each round, so that no kind always runs first.
      Kind& kind = kinds[(k + round) % 3];
      const Result result = Run(total, kind.relay);
      if (result.received != total) {
        std::fprintf(stderr, "short transfer through %s: %llu of %llu\n", kind.name,
                     (unsigned long long)result.received, (unsigned long long)total);
        return 1;
      }
      kind.seconds.push_back(result.seconds);
      // Only the last round's wake-up count is kept for the summary.
      kind.wakeUps = result.wakeUps;
      // Times are filed by kind, not by running position, so index 0 always holds the plain relay.
      roundSeconds[(k + round) % 3] = result.seconds;
    }
    // Plain time divided by relay time equals relay throughput divided by plain throughput: plain
    // 2.0 s and splice 2.1 s give 0.95.
    spliceRatios.push_back(roundSeconds[0] / roundSeconds[1]);
    copyRatios.push_back(roundSeconds[0] / roundSeconds[2]);
    std::printf("round %d: plain %.0f MB/s, splice %.0f MB/s (%.2f), copy %.0f MB/s (%.2f)\n", round + 1,
                total / 1e6 / roundSeconds[0], total / 1e6 / roundSeconds[1], spliceRatios.back(),
                total / 1e6 / roundSeconds[2], copyRatios.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The vector is a copy, so sorting leaves the stored rounds as they were; with an even count
    // the upper of the two middle values is taken, for example index 2 of 4.
    return values[values.size() / 2];
  };
  // Rates use decimal megabytes (10^6 bytes), while the stream size is given in MiB.
  const double megabytes = total / 1e6;
  std::printf("stream %llu MiB, %d rounds, medians; plain relay buffer %zu KiB, X1Socket relay pipe %d KiB, "
              "copy %d KiB a notification\n",
              (unsigned long long)mebibytes, rounds, kRelayBuffer / 1024, X1SocketRelay::kPipeSize / 1024,
              X1SocketRelay::kCopyChunk / 1024);
  for (const Kind& kind : kinds) {
    std::printf("%-24s %6.0f MB/s, %5.1f %s per MB\n", kind.name, megabytes / median(kind.seconds),
                kind.wakeUps / megabytes, kind.relay == PlainRelay ? "reads" : "wake-ups");
  }
  std::printf("throughput ratio X1Socket / plain: splice %.2f, copy %.2f (median of the rounds; goal: splice >= 0.95)\n",
              median(spliceRatios), median(copyRatios));
  return 0;
}
