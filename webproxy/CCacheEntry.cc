/*
 * Copies cache entries field by field, hands one of an entry's purge variables to a data object by
 * index, and tests whether a text can be a cache file name. The hit count is a std::atomic, which
 * has no copy, so the copy constructor and assignment read it through HitCount() and store the
 * plain value.
 */
#include "webproxy/CCacheEntry.h"

#include "framework/CPVDataObject.h"

// The totals pointer is copied as a pointer, so the copy reads the same cache's totals as the
// original.
CCacheEntry::CCacheEntry(const CCacheEntry& other)
    : CObject(other),
      m_url(other.m_url),
      m_fileName(other.m_fileName),
      m_stored(other.m_stored),
      m_lastModified(other.m_lastModified),
      m_contentType(other.m_contentType),
      m_size(other.m_size),
      m_hitCount(other.HitCount()),
      m_totals(other.m_totals) {}

CCacheEntry& CCacheEntry::operator=(const CCacheEntry& other) {
  if (this == &other) return *this;
  m_url = other.m_url;
  m_fileName = other.m_fileName;
  m_stored = other.m_stored;
  m_lastModified = other.m_lastModified;
  m_contentType = other.m_contentType;
  m_size = other.m_size;
  m_hitCount = other.HitCount();
  m_totals = other.m_totals;
  return *this;
}

void CCacheEntry::GetProperty(int32_t index, CPVDataObject& value) const {
  switch (index) {
    case 0:
      value.SetText(m_url);
      break;
    case 1:
      value.SetText(m_fileName);
      break;
    case 2:
      value.SetUnsigned(m_size);
      break;
    case 3:
      value.SetText(m_contentType);
      break;
    case 4:
      value.SetUnsigned(HitCount());
      break;
    case 5:
      // The product is taken in 32 bits: 3 hits on a 2,000,000,000-byte file wrap past 4294967295.
      value.SetUnsigned(HitCount() * m_size);
      break;
    case 6: {
      const double totalSize = m_totals ? m_totals->totalSize : 0;
      const double totalHitBytes = m_totals ? m_totals->totalHitBytes : 0;
      // Hits times total size, as a percentage of the total hit bytes: 2 hits, 1000 total bytes
      // and 4000 total hit bytes give 2 * 1000 * 100 / 4000 = 50. With no totals, or zero hit
      // bytes, the answer is 100.
      value.SetReal(totalHitBytes == 0 ? 100.0 : HitCount() * totalSize * 100.0 / totalHitBytes);
      break;
    }
    default:
      break;
  }
}

bool IsCacheFileName(const std::string& name) {
  // The length test comes first, and lower case fails the loop: "0A1B2C3D" passes, "0a1b2c3d" does
  // not.
  if (name.size() != CCacheEntry::kFileNameLength) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}
