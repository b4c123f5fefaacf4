#pragma once
// The unit of the remote control protocol and of engine events: a code and
// three texts. A plain value: copy freely.
#include <cstdint>
#include <string>

#include "platform/CObject.h"

class CPVRCPMessage : public CObject {
 public:
  CPVRCPMessage() = default;
  CPVRCPMessage(uint16_t code, std::string first, std::string second, std::string third)
      : code(code), firstText(std::move(first)), secondText(std::move(second)), thirdText(std::move(third)) {}

  const char* GetClassName() const override { return "CPVRCPMessage"; }
  // code (16 bits), then the three texts.
  void Serialize(CArchive& archive) override;

  uint16_t code = 0;
  std::string firstText;
  std::string secondText;
  std::string thirdText;
};
