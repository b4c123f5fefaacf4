/*
 * Defines the fixed error pages and builds their HTTP/1.0 answers. BuildHTTPErrorPage takes the
 * title from the replaceable texts under this section, falling back to the page's built-in title.
 * The description comes from the caller (escaped), from the replaceable texts, or from the page
 * itself, in that order. FormatHTTPError then joins status, title and description into a single
 * reply.
 */
#include "webproxy/HTTPErrorPage.h"

#include "engine/store/ReplaceableTexts.h"

namespace {
constexpr const char* kSection = "ErrorStrings\\HTTP";
}

namespace HTTPErrorPages {
const HTTPErrorPage kMalformedRequest{"400 Malformed Request", "MalformedRequestTitle", "Browser Error",
                                      "MalformedRequestDescription", "Your Browser sent a malformed request"};
const HTTPErrorPage kProtocolNotSupported{"501 Protocol not supported", "ProtocolErrorTitle", "Protocol Error",
                                          "ProtocolErrorDescription",
                                          "Only HTTP, FTP and SSL are currently supported"};
const HTTPErrorPage kAccessDenied{"403 Access Denied", "AccessDeniedTitle", "Access Denied", "AccessDeniedDescription",
                                  "You do not have sufficient rights for access to this resource"};
// It uses the same value names as kAccessDenied, so a replaced text changes both pages, and only
// the status line tells them apart.
const HTTPErrorPage kRequestDenied{"401 Request denied", "AccessDeniedTitle", "Access Denied",
                                   "AccessDeniedDescription",
                                   "You do not have sufficient rights for access to this resource"};
// There is no value name and the built-in description is empty, so the body shows only the title
// unless the caller passes a description.
const HTTPErrorPage kSocketError{"500 Internal Server Error", "SocketErrorTitle", "Socket Error", nullptr, ""};
const HTTPErrorPage kFileAccessDenied{"403 Access Denied", "FileAccessDeniedTitle", "Access Denied",
                                      "FileAccessDeniedDescription", "File not found or access denied"};
const HTTPErrorPage kAnonymousAccessDenied{"403 Access Denied", "AnonymousAccessDeniedTitle", "Access Denied",
                                           "AnonymousAccessDeniedDescription", "Anonymous Access Denied"};
// It shares its texts with kAnonymousAccessDenied and differs only in the status text.
const HTTPErrorPage kAnonymousAccessClosed{"403 Anonymous Access Denied", "AnonymousAccessDeniedTitle",
                                           "Access Denied", "AnonymousAccessDeniedDescription",
                                           "Anonymous Access Denied"};
const HTTPErrorPage kGatewayTimeout{"504 Gateway Timeout", "GatewayTimeoutTitle", "FTP Error",
                                    "GatewayTimeoutDescription", "FTP Session has timed out"};
const HTTPErrorPage kServiceBusy{"503 Service Unavailable", "ServiceBusyTitle", "Service Busy",
                                 "ServiceBusyDescription",
                                 "The proxy serves as many sessions as it may; please try again later"};
}  // namespace HTTPErrorPages

std::string FormatHTTPError(const std::string& status, const std::string& title, const std::string& description) {
  // The blank line straight after the status line ends the header block at once, so the reply
  // carries no header lines. For example, ("400 Malformed Request", "Browser Error", "x") begins
  // "HTTP/1.0 400 Malformed Request\r\n\r\n<HTML>". The title appears twice, in TITLE and in H1.
  return "HTTP/1.0 " + status + "\r\n\r\n<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title +
         "</H1><P><P>" + description + "\r\n</BODY></HTML>\r\n";
}

std::string BuildHTTPErrorPage(const HTTPErrorPage& page, const std::string* description) {
  const std::string title = ReplaceableText(kSection, page.m_titleValue, page.m_title);
  std::string text;
  if (description != nullptr) {
    // A caller's description takes precedence over the configured one. Only this text is escaped;
    // the configured and built-in texts are inserted as they are.
    text = EscapeHTML(*description);
  } else if (page.m_descriptionValue != nullptr) {
    text = ReplaceableText(kSection, page.m_descriptionValue, page.m_description);
  } else {
    text = page.m_description;
  }
  return FormatHTTPError(page.m_status, title, text);
}

std::string EscapeHTML(const std::string& text) {
  std::string out;
  // The escaped text is at least as long as the input, so reserving its length avoids the first
  // regrowths.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
