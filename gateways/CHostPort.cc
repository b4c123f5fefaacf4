/*
 * Moves a host and port between an archive and a settings key, host first; the port is written as
 * an unsigned number and read back as signed, with 0 when absent.
 */
#include "gateways/CHostPort.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

void CHostPort::Serialize(CArchive& archive) {
  archive.Transfer(m_host);
  archive.Transfer(m_port);
}

void CHostPort::SaveToRegistry(const std::string& key) const {
  WriteText(key, "Host", m_host);
  WriteNumber(key, "Port", static_cast<uint32_t>(m_port));
}

void CHostPort::LoadFromRegistry(const std::string& key) {
  m_host = ReadText(key, "Host", "");
  m_port = static_cast<int32_t>(ReadNumber(key, "Port", 0));
}
