// Load for a proxy's CONNECT: keeps N tunnels in flight, each a new
// connection that asks for a tunnel to the origin, fetches one resource
// through it with HTTP/1.0 and closes, for a bounded time. One thread, one
// epoll set, so that the load costs the shared cores little.
//
//   tunnel_load PROXY_PORT ORIGIN_PORT PATH CONNECTIONS SECONDS
//
// Prints one line of JSON: {"tunnels": done, "errors": failed, "seconds": s,
// "bytes": body bytes}. Everything goes to 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class State { kConnecting, kAwaitingTunnel, kFetching };

struct Tunnel {
  int fd = -1;
  State state = State::kConnecting;
  std::string in;
  size_t received = 0;
};

struct Load {
  uint16_t proxyPort = 0;
  std::string connectRequest;
  std::string getRequest;
  int epoll = -1;
  long done = 0;
  long failed = 0;
  long long bodyBytes = 0;
};

bool Open(Load& load, Tunnel& tunnel) {
  tunnel = Tunnel{};
  tunnel.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (tunnel.fd < 0) return false;
  const int one = 1;
  setsockopt(tunnel.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(load.proxyPort);
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(tunnel.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 && errno != EINPROGRESS) {
    close(tunnel.fd);
    tunnel.fd = -1;
    return false;
  }
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLIN;
  event.data.ptr = &tunnel;
  epoll_ctl(load.epoll, EPOLL_CTL_ADD, tunnel.fd, &event);
  return true;
}

void Finish(Load& load, Tunnel& tunnel, bool ok) {
  if (ok) {
    ++load.done;
    load.bodyBytes += static_cast<long long>(tunnel.received);
  } else {
    ++load.failed;
  }
  epoll_ctl(load.epoll, EPOLL_CTL_DEL, tunnel.fd, nullptr);
  close(tunnel.fd);
  tunnel.fd = -1;
}

bool SendAll(int fd, const std::string& text) {
  // Requests are small: the socket's buffer takes them whole.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void Step(Load& load, Tunnel& tunnel, uint32_t events) {
  if (tunnel.state == State::kConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(tunnel.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || !(events & (EPOLLOUT | EPOLLIN)) || !SendAll(tunnel.fd, load.connectRequest)) {
      Finish(load, tunnel, false);
      return;
    }
    tunnel.state = State::kAwaitingTunnel;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &tunnel;
    epoll_ctl(load.epoll, EPOLL_CTL_MOD, tunnel.fd, &event);
    return;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = recv(tunnel.fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Finish(load, tunnel, false);
      return;
    }
    if (n == 0) {
      // The origin ends an HTTP/1.0 response by closing; the tunnel follows.
      Finish(load, tunnel, tunnel.state == State::kFetching && tunnel.received > 0);
      return;
    }
    if (tunnel.state == State::kFetching) {
      tunnel.received += static_cast<size_t>(n);
      continue;
    }
    tunnel.in.append(buffer, static_cast<size_t>(n));
    const size_t end = tunnel.in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (tunnel.in.compare(0, 9, "HTTP/1.0 ") != 0 && tunnel.in.compare(0, 9, "HTTP/1.1 ") != 0) {
      Finish(load, tunnel, false);
      return;
    }
    if (tunnel.in.compare(9, 3, "200") != 0 || !SendAll(tunnel.fd, load.getRequest)) {
      Finish(load, tunnel, false);
      return;
    }
    tunnel.state = State::kFetching;
    tunnel.received = tunnel.in.size() - end - 4;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PROXY_PORT ORIGIN_PORT PATH CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  Load load;
  load.proxyPort = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string origin = "127.0.0.1:" + std::string(argv[2]);
  load.connectRequest = "CONNECT " + origin + " HTTP/1.0\r\n\r\n";
  load.getRequest = "GET " + std::string(argv[3]) + " HTTP/1.0\r\nHost: " + origin + "\r\n\r\n";
  const int connections = std::max(1, std::atoi(argv[4]));
  const double seconds = std::max(1, std::min(std::atoi(argv[5]), 300));
  load.epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Tunnel> tunnels(static_cast<size_t>(connections));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (Tunnel& tunnel : tunnels) {
    if (!Open(load, tunnel)) ++load.failed;
  }
  epoll_event ready[256];
  while (Clock::now() < end) {
    const int count = epoll_wait(load.epoll, ready, 256, 100);
    for (int i = 0; i < count; ++i) {
      auto* tunnel = static_cast<Tunnel*>(ready[i].data.ptr);
      if (tunnel->fd >= 0) Step(load, *tunnel, ready[i].events);
    }
    // A finished tunnel makes room for the next one while time is left.
    for (Tunnel& tunnel : tunnels) {
      if (tunnel.fd < 0 && Clock::now() < end && !Open(load, tunnel)) ++load.failed;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (Tunnel& tunnel : tunnels) {
    if (tunnel.fd >= 0) close(tunnel.fd);
  }
  std::printf("{\"tunnels\": %ld, \"errors\": %ld, \"seconds\": %.3f, \"bytes\": %lld}\n", load.done, load.failed,
              elapsed, load.bodyBytes);
  return 0;
}
