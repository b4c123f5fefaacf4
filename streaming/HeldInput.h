#pragma once
// The bytes of a player's stream held until a whole message has come: a
// message split across reads is put together here before it is parsed, and
// bytes that came after it wait here for the next one.
//
// Bounded: at most kCapacity bytes are ever held; the parsers refuse any
// message that could not fit.
// Threads: the owning session's thread.
#include <array>
#include <cstddef>
#include <cstdint>

class X1Socket;

class HeldInput {
 public:
  static constexpr size_t kCapacity = 2052;

  // Takes what is queued on the connection until `limit` bytes (at most
  // kCapacity) are held; returns the count taken. Each read re-enables the
  // connection's read notification, so what is left queued is reported
  // again. Throws X1SocketException.
  int Receive(X1Socket& connection, size_t limit = kCapacity);
  // Drops the first `count` held bytes (at most all of them).
  void Consume(size_t count);
  void Clear() { m_size = 0; }

  uint8_t* Data() { return m_bytes.data(); }
  const uint8_t* Data() const { return m_bytes.data(); }
  size_t Size() const { return m_size; }

 private:
  std::array<uint8_t, kCapacity> m_bytes{};
  size_t m_size = 0;
};
