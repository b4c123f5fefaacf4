#pragma once
// The SOCKS gateway's service: a TCP service that runs a CSOCKSSession for
// every accepted connection, with the settings for logins, reverse look-ups
// and the handover of web requests to a WWW session.
//
// Threads: as CTCPService; the settings are read by the accept handler on
// the engine thread while it copies them into a new session.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CTCPService.h"

class CSOCKSService : public CTCPService {
 public:
  CSOCKSService();

  const char* GetClassName() const override { return "CSOCKSService"; }
  bool HandlesNonProxyRequests() const override { return false; }

  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // The TCP service's form, then the six settings above in their order.
  void Serialize(CArchive& archive) override;
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;

  uint32_t m_useRFC1929 = 0;
  uint32_t m_doReverseLookups = 0;
  uint32_t m_referHTTPRequests = 1;
  uint32_t m_cacheReferredHTTPRequests = 1;
  uint32_t m_useSpecifiedPolicy = 0;
  std::string m_httpPolicy;
};
