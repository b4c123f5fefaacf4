/*
 * A TCP service that starts a CWWWSession for each accepted connection and keeps five settings,
 * stored by name and in archives. Sessions copy them in SetNonProxyRequest, when a request is
 * addressed to the proxy itself.
 */
#include "webproxy/CWWWService.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"
#include "webproxy/CWWWSession.h"
#include "webproxy/HTTPErrorPage.h"

CWWWService::CWWWService() : CTCPService(80, "WWW Proxy server", "WWW Proxy server", false) {}

void CWWWService::SaveSettings(const std::string& section) {
  CTCPService::SaveSettings(section);
  WriteNumber(section, "CacheNonProxyRequests", m_cacheNonProxyRequests);
  WriteNumber(section, "PrependResource", m_prependResource);
  WriteText(section, "PrependInfo", m_prependInfo);
  WriteText(section, "RedirectURL", m_redirectURL);
  WriteText(section, "ServerRoot", m_serverRoot);
}

// Absent keys give 0 or empty text, the same values the members start with.
void CWWWService::LoadSettings(const std::string& section) {
  CTCPService::LoadSettings(section);
  m_cacheNonProxyRequests = ReadNumber(section, "CacheNonProxyRequests", 0);
  m_prependResource = ReadNumber(section, "PrependResource", 0);
  m_prependInfo = ReadText(section, "PrependInfo", "");
  m_redirectURL = ReadText(section, "RedirectURL", "");
  m_serverRoot = ReadText(section, "ServerRoot", "");
}

// The same code writes and reads, so the field order here is the archive's format. Reordering it
// breaks archives already written.
void CWWWService::Serialize(CArchive& archive) {
  CTCPService::Serialize(archive);
  archive.Transfer(m_cacheNonProxyRequests);
  archive.Transfer(m_prependResource);
  archive.Transfer(m_prependInfo);
  archive.Transfer(m_redirectURL);
  archive.Transfer(m_serverRoot);
}

std::unique_ptr<CTCPSession> CWWWService::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CWWWSession>(acceptedHandle);
}

// Browsers get this page instead of a session when the service is busy.
std::string CWWWService::BusyText() const { return BuildHTTPErrorPage(HTTPErrorPages::kServiceBusy); }
