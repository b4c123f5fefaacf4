#pragma once
// What a service's sessions have done since the service was made: shared
// between the service and its sessions, so that a session counts on after a
// console replaced or deleted its service. Any thread.
#include <atomic>
#include <cstdint>

struct CServiceCounters {
  std::atomic<uint64_t> sessionsStarted{0};
  std::atomic<int64_t> liveSessions{0};
  // Sessions refused by the service's access right.
  std::atomic<uint64_t> refusals{0};
  // Bytes from and to the clients of ended sessions.
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> bytesSent{0};
};
