/*
 * Saves, loads and archives the TCP mapping service's settings, and builds its sessions. The base
 * service's values go first, then the mapping list under its own subsection, then the link
 * settings. Passwords pass through Scramble on the way out and again on the way in, both in the
 * settings store and in the archive. Each session gets copies of the link settings and shares the
 * service's mapping list.
 */
#include "gateways/CTCPMappingService.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"
#include "gateways/CTCPMappingSession.h"

namespace {

void WriteScrambled(const std::string& section, const std::string& name, std::string text) {
  Scramble(text);
  WriteText(section, name, text);
}

std::string ReadScrambled(const std::string& section, const std::string& name) {
  std::string text = ReadText(section, name, "");
  Scramble(text);
  return text;
}

// The passwords travel scrambled, as they are stored.
void TransferScrambled(CArchive& archive, std::string& password) {
  // Works on a copy so that storing never leaves the service's own password scrambled.
  std::string scrambled = password;
  if (archive.IsStoring()) Scramble(scrambled);
  archive.Transfer(scrambled);
  // On loading, the archive has filled the copy with the scrambled text; Scramble is applied to it
  // again before it replaces the password.
  if (archive.IsLoading()) {
    Scramble(scrambled);
    password = scrambled;
  }
}

}  // namespace

CTCPMappingService::CTCPMappingService()
    : CTCPService(0, "TCP Mapping service", "TCP Mapping service", false), m_mappings(std::make_shared<CMappings>()) {}

void CTCPMappingService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  // The mappings keep their own subsection, so their keys cannot clash with the service's values
  // below.
  m_mappings->SaveToRegistry(section + "\\Mappings");
  WriteNumber(section, "SpecifyUserForIncomingConnection", m_specifyUserForIncomingConnection);
  WriteNumber(section, "EncryptConnectionsIn", m_encryptConnectionsIn);
  WriteText(section, "UsernameIn", m_usernameIn);
  WriteScrambled(section, "PasswordIn", m_passwordIn);
  WriteNumber(section, "EncryptConnectionsOut", m_encryptConnectionsOut);
  WriteText(section, "UsernameOut", m_usernameOut);
  WriteScrambled(section, "PasswordOut", m_passwordOut);
}

void CTCPMappingService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  m_mappings->LoadFromRegistry(section + "\\Mappings");
  m_specifyUserForIncomingConnection = ReadNumber(section, "SpecifyUserForIncomingConnection", 0);
  m_encryptConnectionsIn = ReadNumber(section, "EncryptConnectionsIn", 0);
  m_usernameIn = ReadText(section, "UsernameIn", "");
  m_passwordIn = ReadScrambled(section, "PasswordIn");
  m_encryptConnectionsOut = ReadNumber(section, "EncryptConnectionsOut", 0);
  m_usernameOut = ReadText(section, "UsernameOut", "");
  m_passwordOut = ReadScrambled(section, "PasswordOut");
}

std::unique_ptr<CTCPSession> CTCPMappingService::CreateSession(uint32_t acceptedHandle) {
  // The session holds the same CMappings object as the service, not a copy of the list.
  auto session = std::make_unique<CTCPMappingSession>(acceptedHandle, m_mappings);
  session->m_encryptIn = m_encryptConnectionsIn;
  session->m_userModeIn = m_specifyUserForIncomingConnection;
  session->m_usernameIn = m_usernameIn;
  session->m_passwordIn = m_passwordIn;
  session->m_encryptOut = m_encryptConnectionsOut;
  session->m_usernameOut = m_usernameOut;
  session->m_passwordOut = m_passwordOut;
  return session;
}

void CTCPMappingService::Serialize(CArchive& archive) {
  CTCPService::Serialize(archive);
  m_mappings->Serialize(archive);
  // Loading reads the values in the order storing wrote them, so both directions rely on this one
  // sequence of Transfer calls.
  archive.Transfer(m_specifyUserForIncomingConnection);
  archive.Transfer(m_encryptConnectionsIn);
  archive.Transfer(m_usernameIn);
  TransferScrambled(archive, m_passwordIn);
  archive.Transfer(m_encryptConnectionsOut);
  archive.Transfer(m_usernameOut);
  TransferScrambled(archive, m_passwordOut);
}
