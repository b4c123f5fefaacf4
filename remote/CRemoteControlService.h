#pragma once
// The remote control service through which consoles administer the engine:
// one CRemoteControlSession per accepted console connection.
#include <memory>

#include "framework/CTCPService.h"

class CRemoteControlService : public CTCPService {
 public:
  CRemoteControlService();
  CRemoteControlService(uint32_t portNumber, const std::string& name, const std::string& description, bool critical)
      : CTCPService(portNumber, name, description, critical) {}

  const char* GetClassName() const override { return "CRemoteControlService"; }
  // The remote control service is always critical, whatever was stored or
  // received.
  void LoadSettings(const std::string& section) override;
  void Serialize(CArchive& archive) override;
  bool HandlesNonProxyRequests() const override { return false; }
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;
};
