/*
 * Turns a cache entry into its little-endian index record and reads one back. A text is a length
 * prefix and its bytes. The prefix is one byte below 0xFF; otherwise 0xFF and a 16-bit length; or
 * 0xFF, 0xFFFF and a 32-bit length. Reading also accepts 0xFF, 0xFFFE before a plain prefix, for
 * UTF-16 text. The cursor checks every read against the end. Read parses into locals and only
 * touches the entry and offset once the whole record has parsed.
 */
#include "webproxy/CCacheIndexRecord.h"

#include "webproxy/CCacheEntry.h"

namespace {

// Low byte first: 300 (0x012C) is appended as 2C 01.
void Append16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void Append32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Reads from a view without ever stepping past its end.
class Cursor {
 public:
  Cursor(std::string_view data, size_t offset) : m_data(data), m_offset(offset) {}

  bool Byte(uint8_t& value) {
    if (m_offset >= m_data.size()) return false;
    value = static_cast<uint8_t>(m_data[m_offset++]);
    return true;
  }
  bool Word(uint16_t& value) {
    uint8_t low = 0, high = 0;
    if (!Byte(low) || !Byte(high)) return false;
    value = static_cast<uint16_t>(low | (high << 8));
    return true;
  }
  bool Long(uint32_t& value) {
    uint16_t low = 0, high = 0;
    if (!Word(low) || !Word(high)) return false;
    value = static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
    return true;
  }
  bool Bytes(size_t count, std::string_view& out) {
    if (m_data.size() - m_offset < count) return false;
    out = m_data.substr(m_offset, count);
    m_offset += count;
    return true;
  }
  size_t Offset() const { return m_offset; }

 private:
  std::string_view m_data;
  size_t m_offset;
};

using Result = CCacheIndexRecord::Result;

// The length prefix of a text; `wide` tells that the wide marker came first.
Result ReadLength(Cursor& cursor, uint32_t& length, bool& wide, bool allowWide) {
  uint8_t first = 0;
  if (!cursor.Byte(first)) return Result::kTruncated;
  // Bytes 0 to 0xFE are the length itself; 0xFF means a 16-bit word follows.
  if (first < 0xFF) {
    length = first;
    return Result::kRecord;
  }
  uint16_t second = 0;
  if (!cursor.Word(second)) return Result::kTruncated;
  if (second == 0xFFFE) {
    // The marker may not repeat: a wide text's own prefix is a plain one.
    if (!allowWide) return Result::kDamaged;
    wide = true;
    // Passing allowWide false limits the recursion to one level, so 0xFF FFFE 0xFF FFFE is
    // kDamaged.
    return ReadLength(cursor, length, wide, false);
  }
  if (second < 0xFFFF) {
    length = second;
    return Result::kRecord;
  }
  if (!cursor.Long(length)) return Result::kTruncated;
  return Result::kRecord;
}

Result ReadText(Cursor& cursor, std::string& text) {
  uint32_t length = 0;
  bool wide = false;
  const Result prefix = ReadLength(cursor, length, wide, true);
  if (prefix != Result::kRecord) return prefix;
  // Checked before reading the bytes, so a damaged 32-bit length such as 0xFFFFFFFF reads as
  // kDamaged rather than kTruncated. The size_t doubling for wide text cannot overflow after this
  // limit.
  if (length > CCacheIndexRecord::kMaxTextLength) return Result::kDamaged;
  std::string_view bytes;
  if (!cursor.Bytes(wide ? size_t{length} * 2 : length, bytes)) return Result::kTruncated;
  if (!wide) {
    text.assign(bytes);
    return Result::kRecord;
  }
  text.clear();
  text.reserve(length);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // Each unit is two bytes, low first. 0x00E9 becomes the single byte 0xE9, while 0x20AC becomes
    // "?".
    const unsigned unit = static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    text += unit < 0x100 ? static_cast<char>(unit) : '?';
  }
  return Result::kRecord;
}

}  // namespace

void CCacheIndexRecord::AppendText(std::string& out, const std::string& text) {
  const size_t length = text.size();
  // 254 fits one byte. 255 up to 0xFFFD take 0xFF and a word. 0xFFFE and above need the 32-bit
  // form, because those two word values would be read back as the wide marker and the 32-bit
  // escape.
  if (length < 0xFF) {
    out += static_cast<char>(length);
  } else if (length < 0xFFFE) {
    out += static_cast<char>(0xFF);
    Append16(out, static_cast<uint16_t>(length));
  } else {
    out += static_cast<char>(0xFF);
    Append16(out, 0xFFFF);
    Append32(out, static_cast<uint32_t>(length));
  }
  out += text;
}

// The field order here must match Read's order exactly. Neither side carries field tags.
void CCacheIndexRecord::Append(std::string& out, const CCacheEntry& entry) {
  AppendText(out, entry.m_url);
  AppendText(out, entry.m_fileName);
  Append32(out, entry.m_stored);
  Append32(out, entry.m_lastModified);
  AppendText(out, entry.m_contentType);
  Append32(out, entry.m_size);
  Append32(out, entry.HitCount());
}

CCacheIndexRecord::Result CCacheIndexRecord::Read(std::string_view data, size_t& offset, CCacheEntry& entry) {
  Cursor cursor(data, offset);
  std::string url, fileName, contentType;
  uint32_t stored = 0, lastModified = 0, size = 0, hits = 0;
  Result result = ReadText(cursor, url);
  if (result == Result::kRecord) result = ReadText(cursor, fileName);
  // A missing date is truncation: only texts can be damaged.
  if (result == Result::kRecord && !(cursor.Long(stored) && cursor.Long(lastModified))) result = Result::kTruncated;
  if (result == Result::kRecord) result = ReadText(cursor, contentType);
  if (result == Result::kRecord && !(cursor.Long(size) && cursor.Long(hits))) result = Result::kTruncated;
  // On any failure the entry and offset are left as they were, so the caller can stop at the last
  // whole record.
  if (result != Result::kRecord) return result;
  entry.m_url = std::move(url);
  entry.m_fileName = std::move(fileName);
  entry.m_stored = stored;
  entry.m_lastModified = lastModified;
  entry.m_contentType = std::move(contentType);
  entry.m_size = size;
  // Assigning to the atomic stores the value read from the file.
  entry.m_hitCount = hits;
  offset = cursor.Offset();
  return Result::kRecord;
}
