/*
 * Appends reads from a connection to the fixed held buffer and drops taken bytes from its front.
 */
#include "streaming/HeldInput.h"

#include <algorithm>
#include <cstring>

#include "net/X1Socket.h"

int HeldInput::Receive(X1Socket& connection, size_t limit) {
  limit = std::min(limit, kCapacity);
  // Already full up to the limit: 0 is returned without reading the socket.
  if (m_size >= limit) return 0;
  const int got = connection.Recv(m_bytes.data() + m_size, static_cast<int>(limit - m_size));
  if (got > 0) m_size += static_cast<size_t>(got);
  return got;
}

void HeldInput::Consume(size_t count) {
  count = std::min(count, m_size);
  std::memmove(m_bytes.data(), m_bytes.data() + count, m_size - count);
  m_size -= count;
}
