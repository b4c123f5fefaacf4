/*
 * Runs the POP3 gateway as a TCP service on port 110, archives the separator after the base form,
 * and starts a POP3 session for each accepted handle.
 */
#include "gateways/CPOP3Service.h"

#include "engine/store/SettingsStore.h"
#include "gateways/CPOP3Session.h"
#include "platform/CArchive.h"

CPOP3Service::CPOP3Service() : CTCPService(110, "POP3 Proxy server", "POP3 Proxy server", false) {}

void CPOP3Service::Serialize(CArchive& archive) {
  CTCPService::Serialize(archive);
  archive.Transfer(m_separator);
}

std::unique_ptr<CTCPSession> CPOP3Service::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CPOP3Session>(acceptedHandle, m_separator);
}

// The busy reply is the configured text, or the built-in one when none is set, sent as a POP3
// error line.
std::string CPOP3Service::BusyText() const {
  return "-ERR " +
         ReadText("ErrorStrings\\POP3", "ServiceBusy", "Service busy - too many sessions, please try again later") +
         "\r\n";
}
