/*
 * Runs the SOCKS gateway as a TCP service on port 1080 with six settings of its own. The settings
 * are kept in the settings store, carried in the archive after the base form, and copied into
 * every new session, where each numeric setting becomes a flag that is true when non-zero.
 */
#include "gateways/CSOCKSService.h"

#include "engine/store/SettingsStore.h"
#include "gateways/CSOCKSSession.h"
#include "platform/CArchive.h"

CSOCKSService::CSOCKSService() : CTCPService(1080, "SOCKS Proxy server", "SOCKS Proxy server", false) {}

void CSOCKSService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  WriteNumber(section, "UseRFC1929", m_useRFC1929);
  WriteNumber(section, "DoReverseLookups", m_doReverseLookups);
  WriteNumber(section, "ReferHTTPRequests", m_referHTTPRequests);
  WriteNumber(section, "CacheReferredHTTPRequests", m_cacheReferredHTTPRequests);
  WriteNumber(section, "UseSpecifiedPolicy", m_useSpecifiedPolicy);
  WriteText(section, "HTTPPolicy", m_httpPolicy);
}

void CSOCKSService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  // Missing values default to off, except referring and caching of web requests, which default to
  // on; the policy name defaults to empty.
  m_useRFC1929 = ReadNumber(section, "UseRFC1929", 0);
  m_doReverseLookups = ReadNumber(section, "DoReverseLookups", 0);
  m_referHTTPRequests = ReadNumber(section, "ReferHTTPRequests", 1);
  m_cacheReferredHTTPRequests = ReadNumber(section, "CacheReferredHTTPRequests", 1);
  m_useSpecifiedPolicy = ReadNumber(section, "UseSpecifiedPolicy", 0);
  m_httpPolicy = ReadText(section, "HTTPPolicy", "");
}

void CSOCKSService::Serialize(CArchive& archive) {
  // The order of these six transfers after the base form is the archive layout, and both ends must
  // keep it.
  CTCPService::Serialize(archive);
  archive.Transfer(m_useRFC1929);
  archive.Transfer(m_doReverseLookups);
  archive.Transfer(m_referHTTPRequests);
  archive.Transfer(m_cacheReferredHTTPRequests);
  archive.Transfer(m_useSpecifiedPolicy);
  archive.Transfer(m_httpPolicy);
}

std::unique_ptr<CTCPSession> CSOCKSService::CreateSession(uint32_t acceptedHandle) {
  auto session = std::make_unique<CSOCKSSession>(acceptedHandle);
  session->m_useRFC1929 = m_useRFC1929 != 0;
  session->m_doReverseLookups = m_doReverseLookups != 0;
  session->m_referHTTP = m_referHTTPRequests != 0;
  session->m_cacheReferred = m_cacheReferredHTTPRequests != 0;
  session->m_useSpecifiedPolicy = m_useSpecifiedPolicy != 0;
  session->m_httpPolicy = m_httpPolicy;
  // With referring off, the session starts with its handover check already done, so it never looks
  // for a web request.
  session->m_handoverChecked = m_referHTTPRequests == 0;
  return session;
}
