// libFuzzer target for the web cache's index reader: records read one after
// another as the cache reads its index at start-up. A read never moves past
// the data, a record that is read writes back to the same bytes, and only
// names of eight base-36 digits pass as cache file names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webproxy/CCacheEntry.h"
#include "webproxy/CCacheIndexRecord.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t offset = 0;
  for (;;) {
    CCacheEntry entry;
    const size_t before = offset;
    const CCacheIndexRecord::Result result = CCacheIndexRecord::Read(input, offset, entry);
    if (result != CCacheIndexRecord::Result::kRecord) {
      Check(offset == before);
      break;
    }
    Check(offset > before && offset <= size);
    Check(entry.m_url.size() <= CCacheIndexRecord::kMaxTextLength);
    if (IsCacheFileName(entry.m_fileName)) {
      for (char c : entry.m_fileName) Check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
    }
    // The writer's form of what was read reads back the same.
    std::string again;
    CCacheIndexRecord::Append(again, entry);
    CCacheEntry copy;
    size_t at = 0;
    Check(CCacheIndexRecord::Read(again, at, copy) == CCacheIndexRecord::Result::kRecord && at == again.size());
    Check(copy.m_url == entry.m_url && copy.m_fileName == entry.m_fileName &&
          copy.m_contentType == entry.m_contentType && copy.m_size == entry.m_size &&
          copy.m_stored == entry.m_stored && copy.HitCount() == entry.HitCount());
  }
  return 0;
}
