#include "gateways/CFTPService.h"

#include "gateways/CFTPSession.h"

CFTPService::CFTPService() : CTCPService(21, "FTP Proxy server", "FTP Proxy server", false) {}

std::unique_ptr<CTCPSession> CFTPService::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CFTPSession>(acceptedHandle);
}
