#pragma once
// The TCP mapping service: forwards every accepted connection, byte for
// byte, to the destination its mappings choose for the client. Either side
// can be an encrypted link to another engine: incoming connections then log
// in with the link's handshake, and outgoing ones log in to the remote
// engine's incoming mapping.
//
// Threads: as CTCPService. The mappings are shared with the sessions, which
// consult them once, under the list's lock, when they start.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CTCPService.h"
#include "gateways/CMappings.h"

class CTCPMappingService : public CTCPService {
 public:
  CTCPMappingService();

  const char* GetClassName() const override { return "CTCPMappingService"; }
  bool HandlesNonProxyRequests() const override { return false; }
  bool HasMappings() const override { return true; }
  // The TCP service's values, the mappings below "<section>\\Mappings", then
  // the link settings; passwords are stored scrambled.
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  void Serialize(CArchive& archive) override;
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;

  CMappings& Mappings() { return *m_mappings; }

  uint32_t m_encryptConnectionsIn = 0;
  // The handshake's server user mode: 0 any user of the user database, 1
  // only usernameIn with passwordIn.
  uint32_t m_specifyUserForIncomingConnection = 0;
  std::string m_usernameIn;
  std::string m_passwordIn;
  uint32_t m_encryptConnectionsOut = 0;
  std::string m_usernameOut;
  std::string m_passwordOut;

 private:
  std::shared_ptr<CMappings> m_mappings;
};
