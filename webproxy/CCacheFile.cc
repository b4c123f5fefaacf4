/*
 * Writes one response body into a new cache file, then either commits the entry to the cache or
 * deletes the file. Open gets a new entry from the cache, whose file name gives the path. Write
 * appends, and Keep or Discard ends the work. m_done lets only the first of these act, and the
 * destructor discards when neither has run.
 */
#include "webproxy/CCacheFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "webproxy/CWWWCache.h"

CCacheFile::CCacheFile(CWWWCache& cache, std::shared_ptr<CCacheEntry> entry, int fd)
    : m_cache(cache), m_entry(std::move(entry)), m_fd(fd) {}

std::unique_ptr<CCacheFile> CCacheFile::Open(CWWWCache& cache, const std::string& key) {
  std::shared_ptr<CCacheEntry> entry = cache.NewEntry(key);
  const std::string path = cache.FilePath(entry->m_fileName);
  // O_TRUNC empties a file already there under the new entry's name. Mode 0600 leaves it readable
  // by the proxy's user alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    cache.ReportFailure("Cache file " + path + " cannot be created (" + std::strerror(errno) +
                        ") - responses are not stored");
    return nullptr;
  }
  return std::unique_ptr<CCacheFile>(new CCacheFile(cache, std::move(entry), fd));
}

CCacheFile::~CCacheFile() {
  if (!m_done) Discard();
}

bool CCacheFile::Write(const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(m_fd, data, length);
    // An interrupted write is retried. A write of zero bytes is reported as ENOSPC, so the caller
    // always finds errno set on false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
    m_written += static_cast<uint64_t>(n);
  }
  return true;
}

void CCacheFile::Keep(std::time_t lastModified, const std::string& contentType) {
  if (m_done) return;
  // An entry records its size in 32 bits.
  if (m_written > std::numeric_limits<uint32_t>::max()) return Discard();
  m_done = true;
  ::close(m_fd);
  // Every field is set before AddEntry shares the entry, since readers expect fields not to change
  // after that.
  m_entry->m_lastModified = static_cast<uint32_t>(lastModified);
  m_entry->m_contentType = contentType;
  m_entry->m_size = static_cast<uint32_t>(m_written);
  m_cache.AddEntry(m_entry);
  m_cache.ReportSuccess();
}

void CCacheFile::Discard() {
  if (m_done) return;
  m_done = true;
  ::close(m_fd);
  ::unlink(m_cache.FilePath(m_entry->m_fileName).c_str());
}
