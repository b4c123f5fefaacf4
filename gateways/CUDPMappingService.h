#pragma once
// The UDP mapping service: datagrams received on its port are forwarded to
// the destination its mappings choose for the sender, and the destination's
// replies go back to that sender from the service's own port. Each sender
// (address and port) is one session with its own destination socket; a
// session ends after the service's idle time-out.
//
// At most kMaxSessions senders are served at once (each holds a socket):
// past that, datagrams of new senders are dropped, with one log line until
// the count falls below the bound again.
//
// Threads: everything runs on the service's thread (CUDPService); the sender
// index is guarded by the session table's lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/CUDPService.h"
#include "gateways/CMappings.h"

class CUDPMappingSession;

class CUDPMappingService : public CUDPService {
 public:
  // Whole datagrams: the largest an IPv4 UDP datagram can carry.
  static constexpr int kBufferSize = 65536;
  static constexpr size_t kMaxSessions = 1024;
  // Datagrams taken per read event, so that a burst costs one event.
  static constexpr int kReadsPerEvent = 64;

  CUDPMappingService();
  ~CUDPMappingService() override;

  const char* GetClassName() const override { return "CUDPMappingService"; }
  bool HandlesNonProxyRequests() const override { return false; }
  bool HasMappings() const override { return true; }
  // The service's values, then the mappings below "<section>\\Mappings".
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  void Serialize(CArchive& archive) override;

  void AddSession(std::unique_ptr<CUDPSession> session) override;
  void DropSession(CUDPSession* session) override;

  CMappings& Mappings() { return *m_mappings; }

 protected:
  void OnRead(uint32_t handle) override;

 private:
  void ReadFromClients();
  void ReadFromDestination(uint32_t handle);
  // The new sender's session, set up and connected; null when the datagram
  // is to be dropped (refused, no destination, the bound reached).
  CUDPMappingSession* CreateSenderSession(const std::string& host, uint16_t port, const std::string& key);

  std::shared_ptr<CMappings> m_mappings;
  std::unique_ptr<uint8_t[]> m_buffer;
  int32_t m_lastRead = 0;
  std::map<std::string, CUDPMappingSession*> m_senders;  // guarded by SessionsLock()
  bool m_limitLogged = false;                             // guarded by SessionsLock()
};
