#pragma once
// A response being written into the web cache: the new entry and its file.
// Kept only when the session says the response was complete; otherwise, and
// whenever the object goes without being kept, the file is deleted.
//
// Ownership: owned by the session writing the response.
// Threads: the session's own thread.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "webproxy/CCacheEntry.h"

class CWWWCache;

class CCacheFile {
 public:
  // A new entry for the key and its file, created for writing (replacing a
  // file of that name); null when the file cannot be created, which the
  // cache reports once.
  static std::unique_ptr<CCacheFile> Open(CWWWCache& cache, const std::string& key);
  ~CCacheFile();
  CCacheFile(const CCacheFile&) = delete;
  CCacheFile& operator=(const CCacheFile&) = delete;

  // Appends response bytes; false (errno set) when not all were written.
  bool Write(const char* data, size_t length);
  uint64_t BytesWritten() const { return m_written; }
  // Completes the entry (last modified, content type, and the bytes written
  // as its size) and commits it to the cache.
  void Keep(std::time_t lastModified, const std::string& contentType);
  // Deletes the file; the entry is never committed.
  void Discard();

 private:
  CCacheFile(CWWWCache& cache, std::shared_ptr<CCacheEntry> entry, int fd);

  CWWWCache& m_cache;
  std::shared_ptr<CCacheEntry> m_entry;
  int m_fd;
  uint64_t m_written = 0;
  bool m_done = false;
};
