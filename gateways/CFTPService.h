#pragma once
// The FTP gateway's service: a TCP service that runs a CFTPSession for every
// accepted connection.
#include <memory>

#include "framework/CTCPService.h"

class CFTPService : public CTCPService {
 public:
  CFTPService();

  const char* GetClassName() const override { return "CFTPService"; }
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;
  std::string BusyText() const override;
};
