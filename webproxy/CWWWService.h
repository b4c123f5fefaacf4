#pragma once
// The WWW proxy service: a TCP service that runs a CWWWSession for every
// accepted browser connection, with the settings that decide what happens to
// requests addressed to the proxy as if it were a web server.
//
// Threads: as CTCPService; the settings are read by the accept handler on
// the engine thread while it copies them into a new session.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CTCPService.h"

class CWWWService : public CTCPService {
 public:
  CWWWService();

  const char* GetClassName() const override { return "CWWWService"; }

  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // The TCP service's form, then cache non-proxy requests and prepend
  // resource (32 bits), prepend info, redirect URL and server root (texts).
  void Serialize(CArchive& archive) override;
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;
  std::string BusyText() const override;

  uint32_t m_cacheNonProxyRequests = 0;
  uint32_t m_prependResource = 0;
  std::string m_prependInfo;
  std::string m_redirectURL;
  std::string m_serverRoot;
};
