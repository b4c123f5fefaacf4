#include "net/X1SocketRelay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/SocketErrors.h"
#include "net/X1Socket.h"
#include "net/X1SocketReactor.h"

namespace {

[[noreturn]] void ThrowErrno(int error) { throw X1SocketException(net::SocketErrorFromErrno(error)); }

// Errors that say the descriptor cannot take part in a splice at all (not a
// failure of the connection): the copy does the job instead.
bool SpliceRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

X1SocketRelay::~X1SocketRelay() { DiscardPipe(); }

bool X1SocketRelay::MakePipe() {
  if (m_pipe[0] >= 0) return true;
  if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    m_pipe[0] = m_pipe[1] = -1;
    return false;
  }
  // A pipe holds a page a buffer, 16 by default. Widened, a bulk transfer
  // costs fewer round trips through the wait and fewer splices, which is
  // where a relay's own time goes. It only references the pages it holds,
  // and only while a relay is under way. Where the system refuses (its limit
  // on pipe pages per user), a smaller one or the default does.
  for (int size = kPipeSize; size > 64 * 1024; size /= 4) {
    if (fcntl(m_pipe[1], F_SETPIPE_SZ, size) >= 0) break;
  }
  m_pipeSize = fcntl(m_pipe[1], F_GETPIPE_SZ);
  if (m_pipeSize <= 0) m_pipeSize = 64 * 1024;
  return true;
}

void X1SocketRelay::DiscardPipe() {
  if (m_pipe[0] < 0) return;
  close(m_pipe[0]);
  close(m_pipe[1]);
  m_pipe[0] = m_pipe[1] = -1;
}

int X1SocketRelay::Relay(X1Socket& source, X1Socket& target, int maxBytes) {
  m_sourceEnded = false;
  const uint32_t handle = source.GetHandle();
  if (handle == X1Socket::kInvalidSocket || maxBytes <= 0) return 0;
  if (m_spliceRefused || !source.IsPlain() || !target.IsPlain() || !source.IsStream() || !target.IsStream()) {
    return Copy(source, target, std::min(maxBytes, kCopyChunk));
  }
  if (!m_bulk) {
    // Until a relay shows itself to be bulk (a read that fills the small
    // buffer), its bytes are copied: a short body or a tunnel's handshake
    // costs a read and a write, where the pipe would cost five calls more.
    char small[kSmallCopy];
    const int got = CopyThrough(source, target, small, std::min(maxBytes, kSmallCopy));
    if (got == kSmallCopy) m_bulk = true;
    return got;
  }
  if (!MakePipe()) return Copy(source, target, std::min(maxBytes, kCopyChunk));
  target.ThrowTakenError();
  // Both ends are made non-blocking: a splice waits on a socket only by its
  // descriptor's mode, and the waits here are the relay's own, with their
  // deadline. X1Socket's own calls do not depend on the mode.
  source.SetBlocking(false);
  target.SetBlocking(false);

  const ssize_t got = splice(static_cast<int>(handle), nullptr, m_pipe[1], nullptr,
                             static_cast<size_t>(std::min(maxBytes, m_pipeSize)), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int error = errno;
  // As a Recv: data still queued is reported again.
  X1SocketReactor::Get().Rearm(handle);
  if (got < 0) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    if (SpliceRefused(error)) {
      m_spliceRefused = true;
      DiscardPipe();
      return Copy(source, target, std::min(maxBytes, kCopyChunk));
    }
    if (error == EBADF || error == ENOTSOCK) ThrowErrno(error);
    // The read took the connection's pending error; the close notification
    // still reports it, and the next write on the source throws it.
    source.m_takenError = error;
    X1SocketReactor::Get().KeepError(handle, error);
    return 0;
  }
  if (got == 0) {
    m_sourceEnded = true;
    return 0;
  }
  source.m_bytesReceived += got;
  return Drain(target, static_cast<int>(got));
}

int X1SocketRelay::Drain(X1Socket& target, int count) {
  bool limited = false;
  const auto deadline = target.WriteDeadline(count, limited);
  const int fd = static_cast<int>(target.GetHandle());
  int left = count;
  try {
    while (left > 0) {
      const ssize_t n = splice(m_pipe[0], nullptr, fd, nullptr, static_cast<size_t>(left),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        left -= static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        target.WaitWritable(deadline, limited);
        continue;
      }
      ThrowErrno(n < 0 ? errno : EPIPE);
    }
  } catch (...) {
    // What is still in the pipe belongs to a transfer that has failed.
    DiscardPipe();
    throw;
  }
  target.m_bytesSent += count;
  return count;
}

int X1SocketRelay::Copy(X1Socket& source, X1Socket& target, int maxBytes) {
  if (m_bufferSize < maxBytes) {
    m_buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(maxBytes));
    m_bufferSize = maxBytes;
  }
  return CopyThrough(source, target, m_buffer.get(), maxBytes);
}

int X1SocketRelay::CopyThrough(X1Socket& source, X1Socket& target, char* buffer, int maxBytes) {
  const int got = source.Recv(buffer, maxBytes);
  if (got <= 0) {
    const uint32_t handle = source.GetHandle();
    if (handle == X1Socket::kInvalidSocket) {
      m_sourceEnded = false;
    } else if (source.IsStream()) {
      // The read itself told whether the stream has ended.
      m_sourceEnded = source.m_streamEnded;
    } else {
      char probe;
      m_sourceEnded = recv(static_cast<int>(handle), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    return 0;
  }
  target.Send(buffer, got);
  return got;
}
