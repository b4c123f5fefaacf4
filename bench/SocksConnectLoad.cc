// Load generator for short SOCKS5 CONNECTs: each of --threads threads opens a
// connection to the proxy, negotiates "no authentication", asks for a CONNECT
// to 127.0.0.1:--target, waits for the reply and closes; again and again
// until --seconds have passed or --max connects were made. With --direct it
// connects to the target itself instead (the baseline). Prints one line:
//   RESULT {"connects": N, "errors": E, "seconds": S, "rate": R}
//
// Plain blocking sockets and no dependencies, so that bench/socks_bench.py
// can build it with the system compiler when no build tree has it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int proxy = 0;
  int target = 0;
  int threads = 16;
  double seconds = 5;
  long max = 100000;
  bool direct = false;
};

bool ReadExactly(int fd, unsigned char* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = recv(fd, buffer + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool OneConnect(const Options& options) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval wait{5, 0};  // a stuck proxy costs one error, not the run
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(options.direct ? options.target : options.proxy));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok && !options.direct) {
    const unsigned char greeting[3] = {5, 1, 0};
    unsigned char answer[10];
    ok = send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) == 3 && ReadExactly(fd, answer, 2) && answer[1] == 0;
    if (ok) {
      const unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(options.target >> 8),
                                         static_cast<unsigned char>(options.target & 0xFF)};
      ok = send(fd, request, sizeof request, MSG_NOSIGNAL) == 10 && ReadExactly(fd, answer, 10) && answer[1] == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (arg == "--proxy") options.proxy = std::atoi(value), ++i;
    else if (arg == "--target") options.target = std::atoi(value), ++i;
    else if (arg == "--threads") options.threads = std::atoi(value), ++i;
    else if (arg == "--seconds") options.seconds = std::atof(value), ++i;
    else if (arg == "--max") options.max = std::atol(value), ++i;
    else if (arg == "--direct") options.direct = true;
    else {
      std::fprintf(stderr, "usage: %s --proxy PORT --target PORT [--threads N] [--seconds S] [--max N] [--direct]\n",
                   argv[0]);
      return 2;
    }
  }
  if (options.target <= 0 || (!options.direct && options.proxy <= 0) || options.threads <= 0) {
    std::fprintf(stderr, "a target port (and a proxy port unless --direct) are needed\n");
    return 2;
  }
  if (options.seconds > 60) options.seconds = 60;

  std::atomic<long> connects{0};
  std::atomic<long> errors{0};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < options.threads; ++t) {
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < deadline && connects.load() + errors.load() < options.max) {
        if (OneConnect(options)) {
          ++connects;
        } else {
          ++errors;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("RESULT {\"connects\": %ld, \"errors\": %ld, \"seconds\": %.3f, \"rate\": %.1f}\n", connects.load(),
              errors.load(), seconds, static_cast<double>(connects.load()) / seconds);
  return 0;
}
