/*
 * Archives, compares and stores a typed value; Equals, Greater and Less all go through Compare,
 * and its result 2 makes each of them false.
 */
#include "framework/CPVDataObject.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

namespace {
// Uses only operator< and gives -1, 1, or 0 when neither value is less.
template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

void CPVDataObject::Serialize(CArchive& archive) {
  // The kind travels as a plain 32-bit number, and a loaded number becomes the kind as it is.
  uint32_t type = m_type;
  archive.Transfer(type);
  if (archive.IsLoading()) m_type = static_cast<DataType>(type);
  archive.Transfer(m_unsigned);
  archive.Transfer(m_signed);
  archive.Transfer(m_real);
  archive.Transfer(m_text);
}

int CPVDataObject::Compare(const CPVDataObject& other) const {
  // Different kinds give 2, so a signed 5 and an unsigned 5 are neither equal nor ordered.
  if (m_type != other.m_type) return 2;
  switch (m_type) {
    case kSigned:
      return Order(m_signed, other.m_signed);
    case kUnsigned:
      return Order(m_unsigned, other.m_unsigned);
    case kText:
      // std::string compares its bytes as unsigned characters.
      return Order(m_text, other.m_text);
    case kReal:
      // A NaN is neither equal, greater nor less.
      if (m_real == other.m_real) return 0;
      if (m_real < other.m_real) return -1;
      if (m_real > other.m_real) return 1;
      return 2;
  }
  // A kind outside the four also gives 2.
  return 2;
}

bool CPVDataObject::Equals(const CPVDataObject& other) const { return Compare(other) == 0; }
bool CPVDataObject::Greater(const CPVDataObject& other) const { return Compare(other) == 1; }
bool CPVDataObject::Less(const CPVDataObject& other) const { return Compare(other) == -1; }

void CPVDataObject::SaveSettings(const std::string& section) const {
  WriteNumber(section, "DataType", m_type);
  WriteNumber(section, "dwData", m_unsigned);
  // The signed value is stored as its 32-bit pattern: -1 is written as 4294967295, and
  // LoadSettings casts it back to -1.
  WriteNumber(section, "nData", static_cast<uint32_t>(m_signed));
  WriteReal(section, "dData", m_real);
  WriteText(section, "strData", m_text);
}

void CPVDataObject::LoadSettings(const std::string& section) {
  m_type = static_cast<DataType>(ReadNumber(section, "DataType", 0));
  m_unsigned = ReadNumber(section, "dwData", 0);
  m_signed = static_cast<int32_t>(ReadNumber(section, "nData", 0));
  m_real = ReadReal(section, "dData", 0.0);
  m_text = ReadText(section, "strData", "");
}
