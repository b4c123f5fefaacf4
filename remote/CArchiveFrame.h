#pragma once
// The frames of the remote control connection: a 32-bit length, then that
// many bytes of one archive. An archive is built whole in memory, so a frame
// is one write; reading takes the length, checks it against a bound before
// anything is allocated, then waits for the bytes.
//
// Threads: a connection's frames are written by one thread and read by one
// thread (the session's, or the console's).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/CArchive.h"

class X1Socket;

class CArchiveFrame {
 public:
  // No object the console exchanges comes near this; a larger length is a
  // broken or hostile peer.
  static constexpr uint32_t kMaxLength = 32u * 1024 * 1024;
  // How long the length may take to arrive.
  static constexpr uint32_t kLengthTimeoutMs = 100000;

  // The archive of the object: its fields (untagged) or the object with its
  // class tag.
  static std::string Encode(CObject& object, const CClassCatalog* catalog, bool tagged);
  // Reads the object's fields from the archive bytes. Throws CArchiveException.
  static void Decode(const std::string& bytes, CObject& object, const CClassCatalog* catalog);
  // Reads one tagged object that must be a T. Throws CArchiveException, also
  // for the null object.
  template <class T>
  static std::unique_ptr<T> DecodeTagged(const std::string& bytes, const CClassCatalog* catalog) {
    CArchive in(bytes, catalog);
    std::unique_ptr<T> object = in.template ReadObject<T>();
    if (!object) throw CArchiveException(CArchiveException::kBadFormat, "no object in the frame");
    return object;
  }

  // Writes the length and the bytes with one send. Throws X1SocketException.
  static void Send(X1Socket& socket, const std::string& bytes);
  // Reads one frame and returns its bytes. Throws X1SocketException: code 0
  // "Communications Failure" when the connection ends first, code 0 "Memory
  // Allocation Error" for a length past kMaxLength, or the socket's own
  // time-out (the body may take N x 10 + 10000 ms).
  static std::string Receive(X1Socket& socket, uint32_t lengthTimeoutMs = kLengthTimeoutMs);
};
