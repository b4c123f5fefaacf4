/*
 * Writes values into a growing buffer when storing, or reads them back from a byte view when
 * loading, with all numbers little-endian. Each Transfer overload picks its direction from
 * m_storing, so one Serialize routine of an object serves both. An object is written as a tag:
 * null, a new class record (schema and name), or an index into the table of what was written so
 * far, where classes and objects share one counter from 1. Loading rebuilds that table in m_loaded
 * in the same order. The string_view does not own its bytes, so they must outlive the archive.
 */
#include "platform/CArchive.h"

#include <cstring>

namespace {

constexpr uint8_t kLongTextByte = 0xFF;
constexpr uint16_t kWideTextMarker = 0xFFFE;
constexpr uint16_t kLongLength = 0xFFFF;
constexpr size_t kLargestWordIndex = 0x7FFE;  // 32766

}  // namespace

CArchive::CArchive(const CClassCatalog* catalog) : m_storing(true), m_catalog(catalog) { m_buffer.reserve(1024); }

CArchive::CArchive(std::string_view bytes, const CClassCatalog* catalog)
    : m_storing(false), m_catalog(catalog), m_input(bytes) {}

void CArchive::Fail(CArchiveException::Cause cause, const std::string& text) { throw CArchiveException(cause, text); }

// Returns a pointer into the input and moves past it. It fails without moving when the archive
// stores, or when fewer than `count` bytes remain.
const uint8_t* CArchive::Take(size_t count) {
  if (m_storing) Fail(CArchiveException::kBadFormat, "read from an archive that stores");
  if (count > Remaining()) Fail(CArchiveException::kEndOfFile, "unexpected end of archive");
  const auto* at = reinterpret_cast<const uint8_t*>(m_input.data()) + m_position;
  m_position += count;
  return at;
}

void CArchive::WriteByte(uint8_t value) { m_buffer.push_back(static_cast<char>(value)); }

void CArchive::WriteWord(uint16_t value) {
  WriteByte(static_cast<uint8_t>(value));
  WriteByte(static_cast<uint8_t>(value >> 8));
}

void CArchive::WriteDword(uint32_t value) {
  WriteWord(static_cast<uint16_t>(value));
  WriteWord(static_cast<uint16_t>(value >> 16));
}

void CArchive::WriteReal(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteDword(static_cast<uint32_t>(bits));
  WriteDword(static_cast<uint32_t>(bits >> 32));
}

uint8_t CArchive::ReadByte() { return *Take(1); }

uint16_t CArchive::ReadWord() {
  const uint8_t* p = Take(2);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t CArchive::ReadDword() {
  const uint8_t* p = Take(4);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

double CArchive::ReadReal() {
  const uint64_t low = ReadDword();
  const uint64_t high = ReadDword();
  const uint64_t bits = low | (high << 32);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The length prefix has three forms: 10 gives the one byte 0x0A; 300 gives 0xFF then the word 300,
// three bytes; 70000 gives 0xFF, 0xFFFF and a dword, seven bytes. A length of exactly 0xFFFE also
// takes the dword form, so the word after 0xFF never equals the wide-text marker that ReadText
// tests for.
void CArchive::WriteText(const std::string& text) {
  const size_t length = text.size();
  if (length < kLongTextByte) {
    WriteByte(static_cast<uint8_t>(length));
  } else {
    WriteByte(kLongTextByte);
    if (length < kWideTextMarker) {
      WriteWord(static_cast<uint16_t>(length));
    } else {
      WriteWord(kLongLength);
      WriteDword(static_cast<uint32_t>(length));
    }
  }
  m_buffer.append(text);
}

// Undoes WriteText's prefix. ReadText sends a text whose word is 0xFFFE to its wide branch before
// this runs, so that word here can only be a second marker inside a wide text's length.
size_t CArchive::ReadLength() {
  const uint8_t first = ReadByte();
  if (first < kLongTextByte) return first;
  const uint16_t second = ReadWord();
  if (second == kLongLength) return ReadDword();
  if (second == kWideTextMarker) Fail(CArchiveException::kBadFormat, "wide-text marker inside a wide text's length");
  return second;
}

std::string CArchive::ReadText() {
  // The marker of a wide text sits where a three-byte prefix's length would.
  if (Remaining() >= 3 && static_cast<uint8_t>(m_input[m_position]) == kLongTextByte &&
      static_cast<uint8_t>(m_input[m_position + 1]) == (kWideTextMarker & 0xFF) &&
      static_cast<uint8_t>(m_input[m_position + 2]) == (kWideTextMarker >> 8)) {
    m_position += 3;
    const size_t characters = ReadLength();
    // The length counts characters of two bytes each: 10 characters need 20 bytes, so with 19
    // left, 19 / 2 = 9 < 10 fails.
    if (characters > Remaining() / 2) Fail(CArchiveException::kEndOfFile, "wide text longer than the archive");
    const uint8_t* p = Take(characters * 2);
    std::string text;
    text.reserve(characters);
    for (size_t i = 0; i < characters; ++i) {
      const unsigned c = p[2 * i] | (p[2 * i + 1] << 8);
      // Texts are 8-bit; a character outside that range has no form there.
      text.push_back(c < 256 ? static_cast<char>(c) : '?');
    }
    return text;
  }
  const size_t length = ReadLength();
  if (length > Remaining()) Fail(CArchiveException::kEndOfFile, "text longer than the archive");
  const uint8_t* p = Take(length);
  return std::string(reinterpret_cast<const char*>(p), length);
}

// A count below 0xFFFF fits in one word. 0xFFFF and above are written as the word 0xFFFF followed
// by a dword, and ReadCount recognises that word.
void CArchive::WriteCount(size_t count) {
  if (count < kLongLength) {
    WriteWord(static_cast<uint16_t>(count));
  } else {
    WriteWord(kLongLength);
    WriteDword(static_cast<uint32_t>(count));
  }
}

size_t CArchive::ReadCount() {
  const uint16_t count = ReadWord();
  if (count != kLongLength) return count;
  return ReadDword();
}

void CArchive::WriteDateTime(const platform::DateTime& value) {
  WriteDword(static_cast<uint32_t>(value.GetStatus()));
  WriteReal(value.GetValue());
}

platform::DateTime CArchive::ReadDateTime() {
  const uint32_t status = ReadDword();
  const double days = ReadReal();
  if (status > platform::DateTime::kNull) Fail(CArchiveException::kBadFormat, "unknown date-time status");
  return platform::DateTime::FromParts(days, static_cast<platform::DateTime::Status>(status));
}

void CArchive::WriteCurrency(const platform::Currency& value) {
  WriteDword(static_cast<uint32_t>(value.GetStatus()));
  WriteDword(value.Hi());
  WriteDword(value.Lo());
}

// Mirrors WriteCurrency: status, then the high and low dwords, each widened to 64 bits before
// being joined as (high << 32) | low.
platform::Currency CArchive::ReadCurrency() {
  const uint32_t status = ReadDword();
  const uint64_t high = ReadDword();
  const uint64_t low = ReadDword();
  if (status > platform::Currency::kNull) Fail(CArchiveException::kBadFormat, "unknown currency status");
  return platform::Currency::FromParts(static_cast<int64_t>((high << 32) | low),
                                       static_cast<platform::Currency::Status>(status));
}

// Each overload writes the value when storing and reads into the reference otherwise.
void CArchive::Transfer(uint8_t& value) {
  if (m_storing) {
    WriteByte(value);
  } else {
    value = ReadByte();
  }
}

void CArchive::Transfer(uint16_t& value) {
  if (m_storing) {
    WriteWord(value);
  } else {
    value = ReadWord();
  }
}

void CArchive::Transfer(uint32_t& value) {
  if (m_storing) {
    WriteDword(value);
  } else {
    value = ReadDword();
  }
}

void CArchive::Transfer(int32_t& value) {
  if (m_storing) {
    WriteDword(static_cast<uint32_t>(value));
  } else {
    value = static_cast<int32_t>(ReadDword());
  }
}

void CArchive::Transfer(double& value) {
  if (m_storing) {
    WriteReal(value);
  } else {
    value = ReadReal();
  }
}

void CArchive::Transfer(std::string& text) {
  if (m_storing) {
    WriteText(text);
  } else {
    text = ReadText();
  }
}

void CArchive::Transfer(platform::DateTime& value) {
  if (m_storing) {
    WriteDateTime(value);
  } else {
    value = ReadDateTime();
  }
}

void CArchive::Transfer(platform::Currency& value) {
  if (m_storing) {
    WriteCurrency(value);
  } else {
    value = ReadCurrency();
  }
}

void CArchive::TransferTexts(std::vector<std::string>& texts) {
  if (m_storing) {
    WriteCount(texts.size());
    for (const std::string& text : texts) WriteText(text);
    return;
  }
  // Each text takes at least its one length byte, so the count read cannot
  // make the loop outlast the bytes; nothing is reserved from it.
  const size_t count = ReadCount();
  // Filled aside and moved in at the end, so a text that fails to read leaves `texts` unchanged.
  std::vector<std::string> loaded;
  for (size_t i = 0; i < count; ++i) loaded.push_back(ReadText());
  texts = std::move(loaded);
}

// An index up to 32766 takes one word, with kClassTag added for a class. A larger one takes
// kBigIndexTag, then a dword that carries kBigClassFlag for a class.
void CArchive::WriteIndexTag(uint32_t index, bool isClass) {
  if (index <= kLargestWordIndex) {
    WriteWord(static_cast<uint16_t>(isClass ? (kClassTag | index) : index));
  } else {
    WriteWord(kBigIndexTag);
    WriteDword(isClass ? (kBigClassFlag | index) : index);
  }
}

// For example, the first object of class A emits a new class record and gives A index 1 and the
// object index 2. A second A object emits A's index 1 and takes 3. Writing the first object again
// emits only its index 2, not its fields.
void CArchive::WriteObject(CObject* object) {
  if (object == nullptr) {
    WriteWord(kNullTag);
    return;
  }
  const auto stored = m_storedObjects.find(object);
  if (stored != m_storedObjects.end()) {
    WriteIndexTag(stored->second, false);
    return;
  }
  const std::string className = object->GetClassName();
  const auto known = m_storedClasses.find(className);
  if (known != m_storedClasses.end()) {
    WriteIndexTag(known->second, true);
  } else {
    unsigned schema = object->GetSchema();
    if (m_catalog) m_catalog->Find(className, &schema);
    WriteWord(kNewClassTag);
    WriteWord(static_cast<uint16_t>(schema));
    WriteWord(static_cast<uint16_t>(className.size()));
    m_buffer.append(className);
    m_storedClasses[className] = ++m_nextIndex;
  }
  // The object takes its index before its fields, so that they could refer
  // back to it.
  m_storedObjects[object] = ++m_nextIndex;
  object->Serialize(*this);
}

// Reads schema, name length (1 to kMaxClassName) and name. The class must be in the catalog with
// the same schema, and it takes the next slot of m_loaded, matching the index the writer gave it.
std::string CArchive::ReadClassRecord() {
  const uint16_t schema = ReadWord();
  const uint16_t length = ReadWord();
  if (length == 0 || length > CClassCatalog::kMaxClassName) Fail(CArchiveException::kBadClass, "bad class name length");
  const uint8_t* p = Take(length);
  std::string className(reinterpret_cast<const char*>(p), length);
  unsigned expected = 0;
  if (!m_catalog || !m_catalog->Find(className, &expected)) {
    Fail(CArchiveException::kBadClass, "unknown class");
  }
  if (schema != expected) Fail(CArchiveException::kBadSchema, "schema of " + className + " differs");
  m_loaded.push_back(Loaded{true, className});
  return className;
}

// The index is 1-based into m_loaded and must name a class entry reached through a class tag;
// anything else is refused.
std::string CArchive::ReadClassOf(uint16_t tag) {
  if (tag == kNewClassTag) return ReadClassRecord();
  uint32_t index = 0;
  bool isClass = false;
  if (tag == kBigIndexTag) {
    const uint32_t value = ReadDword();
    isClass = (value & kBigClassFlag) != 0;
    index = value & ~kBigClassFlag;
  } else if (tag & kClassTag) {
    isClass = true;
    index = tag & ~kClassTag;
  } else {
    index = tag;
  }
  if (index == 0 || index > m_loaded.size()) Fail(CArchiveException::kBadFormat, "index outside the archive's table");
  const Loaded& entry = m_loaded[index - 1];
  if (!isClass || !entry.isClass) {
    // Every object belongs to one container; a second reference to it
    // would give it two owners.
    Fail(CArchiveException::kBadFormat, "reference to an object already read");
  }
  return entry.className;
}

std::unique_ptr<CObject> CArchive::ReadObject() {
  return ReadTagged([](const CObject&) { return true; });
}

// The object's slot in m_loaded is taken after its class and before its fields, the order in which
// WriteObject numbered them, so later indices line up. kMaxDepth bounds the recursion of nested
// objects.
std::unique_ptr<CObject> CArchive::ReadTagged(KindCheck check) {
  const uint16_t tag = ReadWord();
  if (tag == kNullTag) return nullptr;
  const std::string className = ReadClassOf(tag);
  std::unique_ptr<CObject> object = m_catalog ? m_catalog->Create(className) : nullptr;
  if (!object) Fail(CArchiveException::kBadClass, "unknown class");
  if (!check(*object)) Fail(CArchiveException::kBadClass, className + " is not the class expected here");
  if (m_depth >= kMaxDepth) Fail(CArchiveException::kBadFormat, "objects nested too deeply");
  m_loaded.push_back(Loaded{false, {}});
  ++m_depth;
  object->Serialize(*this);
  --m_depth;
  return object;
}
