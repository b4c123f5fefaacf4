#pragma once
// The record of one cache entry in the index file "cache.idx", in the
// archive form of the remote control protocol (little-endian): URL and file
// name as archive texts, stored and last-modified times (32 bits each),
// content type (text), size and hit count (32 bits each). The file is these
// records one after another, with no header, count or trailer.
//
// Threads: any; no state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CCacheEntry;

class CCacheIndexRecord {
 public:
  // A text longer than this is not a text of the index but damage.
  static constexpr uint32_t kMaxTextLength = 1 << 20;

  enum class Result {
    kRecord,     // one record read; the offset moved past it
    kTruncated,  // the data ends inside the record (or before it starts)
    kDamaged,    // a length no writer produces
  };

  // Appends the entry's record.
  static void Append(std::string& out, const CCacheEntry& entry);

  // Reads the record at `offset` into the entry's fields (URL, file name,
  // dates, type, size, hit count). `offset` moves only on kRecord. A text may
  // also arrive in the wide form of the archive (UTF-16, turned into 8-bit
  // text; characters beyond 8 bits become "?").
  static Result Read(std::string_view data, size_t& offset, CCacheEntry& entry);

  // The archive text form alone; exposed for tests.
  static void AppendText(std::string& out, const std::string& text);
};
