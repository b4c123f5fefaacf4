#pragma once
// Moves bytes that a session only relays (a tunnel, a body after its header)
// from one X1Socket to another without them passing through the session:
// with splice, through a pipe, when both sockets carry plain bytes
// (X1Socket::IsPlain); by copy through a buffer otherwise (an encrypted
// link) or when the platform refuses the splice.
//
// To the sockets it is a Recv on the source followed by a Send of what came
// on the target: the source's read notification is re-armed, the byte
// counters of both grow exactly as they would, the write blocks (with the
// overlapped mode's limit) until everything is handed over, and failures
// throw X1SocketException with the same codes.
//
// One relay serves both directions of a session: the pipe is empty whenever
// Relay returns, so it is made on first bulk use, kept for the session's life
// and costs an idle session or a short transfer nothing. After a failure it is
// discarded with what it held and the next use makes a new one.
//
// Threads: the thread that uses both sockets.
#include <cstdint>
#include <memory>

class X1Socket;

class X1SocketRelay {
 public:
  // Bytes a relay moves at most per call (one read notification's worth):
  // through the pipe, as much as it holds (kPipeSize when the system allows
  // it); by copy, through a buffer of kCopyChunk.
  static constexpr int kPipeSize = 1024 * 1024;
  static constexpr int kCopyChunk = 64 * 1024;
  static constexpr int kNoLimit = 0x7fffffff;
  // Reads are copied through a buffer of this size (on the stack) until one
  // fills it; the relay splices from then on.
  static constexpr int kSmallCopy = 16 * 1024;

  // `splice` false: always the copy (to compare the two, or to test it).
  explicit X1SocketRelay(bool splice = true) : m_spliceRefused(!splice) {}
  X1SocketRelay(const X1SocketRelay&) = delete;
  X1SocketRelay& operator=(const X1SocketRelay&) = delete;
  ~X1SocketRelay();

  // Moves what the source has now, at most maxBytes, to the target; returns
  // the count moved, 0 when nothing was waiting (never waits for data).
  int Relay(X1Socket& source, X1Socket& target, int maxBytes = kNoLimit);
  // True when the last Relay found the source's end of stream (the peer
  // sent everything it will), as opposed to nothing waiting yet.
  bool SourceEnded() const { return m_sourceEnded; }
  // True while relays go through the pipe.
  bool Splicing() const { return m_pipe[0] >= 0; }

 private:
  int Copy(X1Socket& source, X1Socket& target, int maxBytes);
  int CopyThrough(X1Socket& source, X1Socket& target, char* buffer, int maxBytes);
  bool MakePipe();
  void DiscardPipe();
  int Drain(X1Socket& target, int count);

  int m_pipe[2] = {-1, -1};
  int m_pipeSize = 0;
  bool m_sourceEnded = false;
  bool m_spliceRefused = false;  // the platform refused it once: copy from then on
  bool m_bulk = false;           // a read filled the small buffer: splice from then on
  std::unique_ptr<char[]> m_buffer;  // the copy's, made on first need
  int m_bufferSize = 0;
};
