#include "webproxy/CHTTPRequest.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace {

constexpr const char* kSchemeTexts[] = {"NONE", "UNKNOWN", "HTTP", "HTTPS", "FTP", "GOPHER", "WAIS", "SSL"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The text split at "/" and "\\" (a name served from disk must not climb out
// whichever separator it uses).
bool HasDotDotElement(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// A port given in a URL: decimal digits only, within the port range.
bool ParsePort(const std::string& text, uint32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

const char* SchemeText(int32_t scheme) {
  if (scheme < 0 || scheme > kSchemeSSL) return kSchemeTexts[kSchemeUnknown];
  return kSchemeTexts[scheme];
}

int32_t SchemeFromText(const std::string& text) {
  if (text.empty()) return kSchemeNone;
  for (int32_t scheme = kSchemeHTTP; scheme <= kSchemeSSL; ++scheme) {
    if (EqualNoCase(text, kSchemeTexts[scheme])) return scheme;
  }
  return kSchemeUnknown;
}

CHTTPRequest::Intake CHTTPRequest::Receive(const char* data, size_t length) {
  m_text.append(data, length);
  const size_t lineEnd = m_text.find("\r\n");
  if (lineEnd != std::string::npos) {
    // A request line without a version is complete at its first line end;
    // one that names a version needs the blank line after its headers.
    size_t end = lineEnd;
    bool complete = true;
    if (m_text.find("HTTP/") != std::string::npos) {
      end = m_text.find("\r\n\r\n");
      complete = end != std::string::npos;
    }
    if (complete) {
      if (end > kMaxRequestText) return Intake::kTooLarge;
      m_received = true;
      return Intake::kComplete;
    }
  }
  return m_text.size() > kMaxRequestText ? Intake::kTooLarge : Intake::kIncomplete;
}

CHTTPRequest::Outcome CHTTPRequest::HTTPParseRequest(const CNonProxySettings& settings) {
  m_headers.Clear();
  m_target.clear();
  m_schemeText.clear();
  m_portText.clear();
  std::string name;
  std::string value;
  int state = 0;
  size_t skip = 0;
  for (char c : m_text) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (state >= 2 && state <= 5 && (c == '\r' || c == '\n')) {
      // A request line without a version ends at its line end; the URL
      // must not swallow it.
      if (c == '\n') {
        if (m_path.empty()) m_path = "/";
        state = 7;
      }
      continue;
    }
    switch (state) {
      case 0:  // method
        if (c == ' ') {
          if (m_method == "CONNECT") {
            m_schemeText = "SSL";
            state = 2;
          } else {
            state = 1;
          }
        } else {
          m_method += c;
        }
        break;
      case 1:  // scheme
        if (c == '/') {
          m_nonProxy = true;
          m_schemeText = "http";
          switch (settings.m_action) {
            case 1:
            case 3:
              m_path += '/';
              state = 4;
              break;
            case 2:
              m_redirectURL = settings.m_redirectURL;
              return Outcome::kRedirect;
            default:
              return Outcome::kMalformed;
          }
        } else if (c == ':') {
          state = 2;
          skip = 2;  // taken to be "//"
        } else {
          m_schemeText += c;
        }
        break;
      case 2:  // host
        if (c == ':') {
          state = 3;
        } else if (c == '/') {
          m_path += '/';
          state = 4;
        } else if (c == ' ') {
          m_path = "/";
          state = 6;
        } else {
          m_serverHost += c;
        }
        break;
      case 3:  // port
        if (c == '/') {
          m_path += '/';
          state = 4;
        } else if (c == ' ') {
          m_path = "/";
          state = 6;
        } else {
          m_portText += c;
        }
        break;
      case 4:  // path
        if (c == '?') {
          state = 5;
        } else if (c == ' ') {
          state = 6;
        } else {
          m_path += c;
        }
        break;
      case 5:  // query
        if (c == ' ') {
          state = 6;
        } else {
          m_query += c;
        }
        break;
      case 6:  // version
        if (c == '\n') {
          state = 7;
        } else if (c != '\r') {
          m_version += c;
        }
        break;
      case 7:  // header name
        if (c == '\r' || c == ':') break;
        if (c == '\n') {
          // A non-empty name carries over to the next line.
          if (name.empty() && IsPostOrPut()) state = 9;
        } else if (c == ' ') {
          state = 8;
        } else {
          name += c;
        }
        if (name.size() > kMaxHeaderLength) return Outcome::kMalformed;
        break;
      case 8:  // header value
        if (c == '\n') {
          if (m_headers.Count() >= kMaxHeaderCount) return Outcome::kMalformed;
          m_headers.Add(name, value);
          name.clear();
          value.clear();
          state = 7;
        } else if (c != '\r') {
          value += c;
          if (name.size() + value.size() > kMaxHeaderLength) return Outcome::kMalformed;
        }
        break;
      default:  // 9, body
        m_body += c;
        break;
    }
  }

  if (EqualNoCase(m_serverHost, "portava-internal")) {
    // Only the engine's resource directory is served this way: the working
    // directory also holds the settings database and the logs.
    std::string resource = m_path.empty() ? std::string() : m_path.substr(1);
    static const std::string kResources = "resources/";
    if (HasDotDotElement(resource) || resource.size() <= kResources.size() ||
        !EqualNoCase(resource.substr(0, kResources.size()), kResources)) {
      return Outcome::kDenied;
    }
    m_fileName = "Resources/" + resource.substr(kResources.size());
    return Outcome::kInternalResource;
  }
  if (m_nonProxy && settings.m_action == 1) {
    m_serverHost = settings.m_host;
    if (settings.m_prependResource) m_path = "/" + settings.m_prependInfo + m_path;
    if (settings.m_port != 80) m_portText = std::to_string(settings.m_port);
  }
  if (m_nonProxy && settings.m_action == 3) {
    if (HasDotDotElement(m_path)) return Outcome::kDenied;
    m_target = m_schemeText + "://" + m_path;
    return Outcome::kServerRoot;
  }

  m_scheme = SchemeFromText(m_schemeText);
  m_target = m_schemeText + "://" + m_serverHost;
  if (!m_portText.empty()) {
    if (!ParsePort(m_portText, &m_serverPort)) return Outcome::kMalformed;
    m_target += ":" + m_portText;
  } else if (m_scheme == kSchemeHTTP || m_scheme == kSchemeHTTPS || m_scheme == kSchemeSSL) {
    m_serverPort = 80;
  } else if (m_scheme == kSchemeFTP) {
    m_serverPort = 21;
  } else {
    m_serverPort = 0;
  }
  m_target += m_path;
  m_cacheKey = m_serverPort == 80 ? m_serverHost + m_path : m_serverHost + ":" + m_portText + m_path;
  m_headers.Remove("connection");
  m_headers.Remove("proxy-connection");
  return Outcome::kHandle;
}

std::string CHTTPRequest::BuildUpstreamRequest(uint32_t connectMethod) {
  std::string text;
  const bool tunnel = m_scheme == kSchemeSSL;
  if (connectMethod != 1) {
    text = m_method + " ";
  } else if (tunnel) {
    text = "CONNECT " + m_serverHost + ":" + std::to_string(m_serverPort);
  } else {
    const std::string schemeText = Lower(SchemeText(m_scheme));
    uint32_t defaultPort = 80;
    if (m_scheme == kSchemeFTP) {
      // The upstream proxy fetches the FTP resource; its answer is HTTP.
      m_scheme = kSchemeHTTP;
      defaultPort = 21;
    }
    text = m_method + " " + schemeText + "://" + m_serverHost;
    if (m_serverPort != defaultPort) text += ":" + std::to_string(m_serverPort);
  }
  if (!tunnel) {
    text += m_path;
    if (!m_query.empty()) text += "?" + m_query;
  }
  // A request line without a version would be read as a bare request by the
  // server; our request carries headers, so it is an HTTP/1.0 one.
  text += " " + (m_version.empty() ? std::string("HTTP/1.0") : m_version) + "\r\n";
  for (const CHTTPHeader& header : m_headers.Entries()) {
    // Hop-by-hop: whatever the client asked of its own connection is not
    // asked of ours.
    if (EqualNoCase(header.m_name, "connection") || EqualNoCase(header.m_name, "proxy-connection")) continue;
    text += header.m_name + ": " + header.m_value + "\r\n";
  }
  if (!tunnel) text += "Connection: close\r\n";
  text += "\r\n";
  if (IsPostOrPut()) text += m_body;
  m_text = text;
  return text;
}

std::string CHTTPRequest::Redirect() const { return "HTTP/1.0 302 Found\r\nLocation: " + m_redirectURL + "\r\n\r\n"; }

bool CHTTPRequest::IsPostOrPut() const { return EqualNoCase(m_method, "POST") || EqualNoCase(m_method, "PUT"); }
