#pragma once
// A typed value: what a session answers for an activity or request value, and
// a value the remote console exchanges. One of four kinds; only the field of
// that kind is meaningful, but all five fields travel in the archive form.
// A plain value: copy freely.
#include <cstdint>
#include <string>

#include "platform/CObject.h"

class CPVDataObject : public CObject {
 public:
  enum DataType : uint32_t { kSigned = 0, kUnsigned = 1, kText = 2, kReal = 3 };

  CPVDataObject() = default;
  explicit CPVDataObject(uint32_t value) { SetUnsigned(value); }
  explicit CPVDataObject(int32_t value) { SetSigned(value); }
  explicit CPVDataObject(double value) { SetReal(value); }
  explicit CPVDataObject(const std::string& value) { SetText(value); }

  const char* GetClassName() const override { return "CPVDataObject"; }
  // DataType, dwData, nData (32 bits each), dData (real), strData (text),
  // always all five. A failure while reading is passed on; the fields read
  // before it stay.
  void Serialize(CArchive& archive) override;

  void SetSigned(int32_t value) { m_type = kSigned; m_signed = value; }
  void SetUnsigned(uint32_t value) { m_type = kUnsigned; m_unsigned = value; }
  void SetText(const std::string& value) { m_type = kText; m_text = value; }
  void SetReal(double value) { m_type = kReal; m_real = value; }

  void Copy(const CPVDataObject& other) { *this = other; }
  // Same kind and equal (greater, less) values of that kind: signed or
  // unsigned numbers, byte-wise texts, reals. Values of different kinds
  // compare false every way.
  bool Equals(const CPVDataObject& other) const;
  bool Greater(const CPVDataObject& other) const;
  bool Less(const CPVDataObject& other) const;
  // Compare the raw field of that kind, whatever the kind says.
  bool EqualsUnsigned(uint32_t value) const { return m_unsigned == value; }
  bool EqualsSigned(int32_t value) const { return m_signed == value; }
  bool EqualsReal(double value) const { return m_real == value; }
  bool EqualsText(const std::string& value) const { return m_text == value; }

  // "DataType", "dwData", "nData" as numbers, "dData" as a real, "strData" as
  // text; loading defaults to 0, 0.0 and empty.
  void SaveSettings(const std::string& section) const;
  void LoadSettings(const std::string& section);

  DataType m_type = kSigned;
  int32_t m_signed = 0;
  uint32_t m_unsigned = 0;
  std::string m_text;
  double m_real = 0;

 private:
  // -1, 0 or 1 for values of the same kind; 2 when the kinds differ.
  int Compare(const CPVDataObject& other) const;
};
