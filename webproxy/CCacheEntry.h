#pragma once
// One cached resource: the cache key it answers, the name of the file that
// holds its body, when it was stored, the server's date and type, its size
// and how often it was sent from the cache.
//
// Ownership: shared. The cache's map holds one reference; a session that
// found the entry or is filling it holds another, so an entry removed while a
// session reads it stays valid until that session lets go.
// Threads: the fields are set before the entry is shared and not changed
// afterwards, except the hit count, which the cache changes under its map
// lock (an atomic, so a reader without the lock sees a whole value).
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/CObject.h"

class CPVDataObject;

// The cache's running sums, which the relative efficiency of an entry needs.
struct CCacheTotals {
  double totalSize = 0;      // bytes of every entry
  double totalHitBytes = 0;  // hit count times size, summed over the entries
};

class CCacheEntry : public CObject {
 public:
  static constexpr size_t kFileNameLength = 8;
  static constexpr int32_t kPurgeVariableCount = 7;

  CCacheEntry() = default;
  CCacheEntry(const CCacheEntry& other);
  CCacheEntry& operator=(const CCacheEntry& other);

  const char* GetClassName() const override { return "CCacheEntry"; }

  // The purge variable of that index: 0 URL, 1 file name, 2 size, 3 content
  // type, 4 hit count, 5 hit count times size (32-bit product, unsigned),
  // 6 relative efficiency (real, from the cache's totals). Any other index
  // leaves the value untouched.
  virtual void GetProperty(int32_t index, CPVDataObject& value) const;

  uint32_t HitCount() const { return m_hitCount.load(std::memory_order_relaxed); }

  std::string m_url;
  std::string m_fileName;
  uint32_t m_stored = 0;        // seconds since 1970, UTC
  uint32_t m_lastModified = 0;  // the server's date, read as local time
  std::string m_contentType;
  uint32_t m_size = 0;
  std::atomic<uint32_t> m_hitCount{0};
  // The totals of the cache the entry belongs to; null outside a cache.
  const CCacheTotals* m_totals = nullptr;
};

// Whether a text is a cache file name: exactly eight of [0-9A-Z]. Anything
// else (a "../" in a damaged or hostile index) never names a file.
bool IsCacheFileName(const std::string& name);
