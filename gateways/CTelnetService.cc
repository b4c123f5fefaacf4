/*
 * Creates a CTelnetSession for each accepted connection on port 23, and supplies the busy text,
 * read through ReadText with a fallback and ending in CRLF.
 */
#include "gateways/CTelnetService.h"

#include "engine/store/SettingsStore.h"
#include "gateways/CTelnetSession.h"

CTelnetService::CTelnetService() : CTCPService(23, "Telnet Proxy server", "Telnet Proxy server", false) {}

std::unique_ptr<CTCPSession> CTelnetService::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CTelnetSession>(acceptedHandle);
}

std::string CTelnetService::BusyText() const {
  return ReadText("ErrorStrings\\Telnet", "ServiceBusy", "Service busy - too many sessions, please try again later") +
         "\r\n";
}
