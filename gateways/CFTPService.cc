/*
 * Makes the FTP gateway a TCP service on port 21 that hands each accepted handle to a new
 * CFTPSession and, when busy, sends a 421 line whose text the settings can replace.
 */
#include "gateways/CFTPService.h"

#include "engine/store/SettingsStore.h"
#include "gateways/CFTPSession.h"

CFTPService::CFTPService() : CTCPService(21, "FTP Proxy server", "FTP Proxy server", false) {}

std::unique_ptr<CTCPSession> CFTPService::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CFTPSession>(acceptedHandle);
}

std::string CFTPService::BusyText() const {
  // 421: the service is not available and the control connection closes.
  return "421 " + ReadText("ErrorStrings\\FTP", "ServiceBusy", "Service busy - too many sessions, please try again later") +
         "\r\n";
}
