#pragma once
// The Telnet gateway's service: a TCP service that runs a CTelnetSession for
// every accepted connection.
#include <memory>

#include "framework/CTCPService.h"

class CTelnetService : public CTCPService {
 public:
  CTelnetService();

  const char* GetClassName() const override { return "CTelnetService"; }
  bool HandlesNonProxyRequests() const override { return false; }
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;
  std::string BusyText() const override;
};
