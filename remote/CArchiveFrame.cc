/*
 * Turns an object into archive bytes and back through a class catalog, and moves those bytes over
 * a socket as frames. Send puts the byte count in front and writes it all with one call; Receive
 * reads the four count bytes first, refuses a count over kMaxLength before allocating, then reads
 * exactly that many bytes. Both ends must use the same byte order for the count.
 */
#include "remote/CArchiveFrame.h"

#include "net/X1Socket.h"

std::string CArchiveFrame::Encode(CObject& object, const CClassCatalog* catalog, bool tagged) {
  CArchive out(catalog);
  if (tagged) {
    out.WriteObject(&object);
  } else {
    object.Serialize(out);
  }
  return out.Bytes();
}

void CArchiveFrame::Decode(const std::string& bytes, CObject& object, const CClassCatalog* catalog) {
  CArchive in(bytes, catalog);
  object.Serialize(in);
}

void CArchiveFrame::Send(X1Socket& socket, const std::string& bytes) {
  const auto length = static_cast<uint32_t>(bytes.size());
  std::string frame;
  frame.reserve(4 + bytes.size());
  // The count goes least significant byte first: 300 bytes give the header bytes 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame += bytes;
  socket.Send(frame.data(), static_cast<int>(frame.size()));
}

std::string CArchiveFrame::Receive(X1Socket& socket, uint32_t lengthTimeoutMs) {
  uint8_t head[4];
  if (socket.RecvFixedAmount(head, 4, lengthTimeoutMs) < 4) throw X1SocketException(0, "Communications Failure");
  // head[3] is widened before its shift so that the top byte stays unsigned; the order matches
  // Send, so 2C 01 00 00 reads back as 300.
  const uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  if (length > kMaxLength) throw X1SocketException(0, "Memory Allocation Error");
  std::string bytes(length, '\0');
  // A zero count reads nothing and returns an empty string; 1000 bytes may take 1000 × 10 + 10000
  // = 20000 ms.
  if (length > 0 && socket.RecvFixedAmount(bytes.data(), static_cast<int>(length), length * 10 + 10000) <
                        static_cast<int>(length)) {
    throw X1SocketException(0, "Communications Failure");
  }
  return bytes;
}
