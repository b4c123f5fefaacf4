#pragma once
// The WWW session's HTML error pages: one status line, no header lines, and a
// small page whose title and description an administrator may replace under
// "ErrorStrings\\HTTP" (value names below; kept in memory and reloaded with
// the configuration, engine/store/ReplaceableTexts.h).
//
// Threads: any; keeps no state of its own.
#include <string>

struct HTTPErrorPage {
  const char* m_status;
  const char* m_titleValue;
  const char* m_title;
  const char* m_descriptionValue;  // null: the description is given by the caller
  const char* m_description;
};

namespace HTTPErrorPages {
extern const HTTPErrorPage kMalformedRequest;       // 400
extern const HTTPErrorPage kProtocolNotSupported;   // 501
extern const HTTPErrorPage kAccessDenied;           // 403, the access check refused
extern const HTTPErrorPage kRequestDenied;          // 401, a path leaving its directory
extern const HTTPErrorPage kSocketError;            // 500, with the socket error's text
extern const HTTPErrorPage kFileAccessDenied;       // 403, a local file cannot be served
extern const HTTPErrorPage kAnonymousAccessDenied;  // 403, FTP login refused
extern const HTTPErrorPage kAnonymousAccessClosed;  // 403, FTP control closed after 530
extern const HTTPErrorPage kGatewayTimeout;         // 504, FTP reply late
extern const HTTPErrorPage kServiceBusy;            // 503, no room for another session
}  // namespace HTTPErrorPages

// The complete answer for a status text, title and description.
std::string FormatHTTPError(const std::string& status, const std::string& title, const std::string& description);

// The page with the configured or built-in texts. `description`, when given,
// stands for the page's own (the socket error's message); it may carry a
// peer's words (a host name from the URL), so it is HTML-escaped.
std::string BuildHTTPErrorPage(const HTTPErrorPage& page, const std::string* description = nullptr);

// "&", "<", ">" and "\"" as character references.
std::string EscapeHTML(const std::string& text);
