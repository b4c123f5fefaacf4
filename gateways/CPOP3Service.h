#pragma once
// The POP3 gateway's service: a TCP service that runs a CPOP3Session for
// every accepted connection.
//
// The separator between user name and host in the client's user command is
// not stored in the settings: it travels only with the console's copy of the
// service and is "#" again after every start.
#include <cstdint>
#include <memory>

#include "framework/CTCPService.h"

class CPOP3Service : public CTCPService {
 public:
  static constexpr uint8_t kDefaultSeparator = '#';

  CPOP3Service();

  const char* GetClassName() const override { return "CPOP3Service"; }
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;
  // The TCP service's form, then the separator as one byte.
  void Serialize(CArchive& archive) override;
  std::string BusyText() const override;

  uint8_t m_separator = kDefaultSeparator;
};
