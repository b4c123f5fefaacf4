#include "gateways/CTelnetService.h"

#include "gateways/CTelnetSession.h"

CTelnetService::CTelnetService() : CTCPService(23, "Telnet Proxy server", "Telnet Proxy server", false) {}

std::unique_ptr<CTCPSession> CTelnetService::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CTelnetSession>(acceptedHandle);
}
