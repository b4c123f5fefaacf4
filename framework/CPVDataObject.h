#pragma once
// A typed value: what a session answers for an activity or request value.
#include <cstdint>
#include <string>

#include "platform/CObject.h"

class CPVDataObject : public CObject {
 public:
  enum DataType : uint32_t { kSigned = 0, kUnsigned = 1, kText = 2, kReal = 3 };

  const char* GetClassName() const override { return "CPVDataObject"; }

  void SetSigned(int32_t value) { m_type = kSigned; m_signed = value; }
  void SetUnsigned(uint32_t value) { m_type = kUnsigned; m_unsigned = value; }
  void SetText(const std::string& value) { m_type = kText; m_text = value; }
  void SetReal(double value) { m_type = kReal; m_real = value; }

  DataType m_type = kSigned;
  int32_t m_signed = 0;
  uint32_t m_unsigned = 0;
  std::string m_text;
  double m_real = 0;
};
