#include "webproxy/CHTTPRequest.h"

#include <algorithm>
#include <cctype>
#include <strings.h>
#include <vector>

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

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A header name: the token characters of HTTP.
bool IsToken(const std::string& name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
  });
}

// A host as a URL may name it: a registered name or a dotted address, with
// percent-encoded bytes; nothing that a resolver, a log line or a server
// could read as something else.
bool IsHostName(const std::string& host) {
  static constexpr std::string_view kSymbols = "-._~!$&'()*+,;=%";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
  });
}

// Decimal digits only, no sign, no more than a 64-bit count holds.
bool ParseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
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
  // Line ends before the request line are left over from a client's earlier
  // body; they are not a request.
  const size_t first = m_text.find_first_not_of("\r\n");
  if (first == std::string::npos) {
    m_text.clear();
    return Intake::kIncomplete;
  }
  if (first > 0) m_text.erase(0, first);
  const size_t lineEnd = m_text.find('\n');
  if (lineEnd == std::string::npos) return m_text.size() > kMaxRequestText ? Intake::kTooLarge : Intake::kIncomplete;
  // A request line without a version (method and URL only) is complete at
  // its line end; one that names a version needs the blank line after its
  // headers.
  const std::string_view line = std::string_view(m_text).substr(0, lineEnd);
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  const bool hasVersion = secondSpace != std::string_view::npos &&
                          line.find_first_not_of("\r", secondSpace + 1) != std::string_view::npos;
  const size_t end = hasVersion ? HeaderBlockEnd(m_text) : lineEnd + 1;
  if (end == std::string::npos) return m_text.size() > kMaxRequestText ? Intake::kTooLarge : Intake::kIncomplete;
  if (end > kMaxRequestText) return Intake::kTooLarge;
  m_headLength = end;
  m_received = true;
  return Intake::kComplete;
}

std::optional<CHTTPRequest::Outcome> CHTTPRequest::ParseRequestLine(std::string_view line,
                                                                    const CNonProxySettings& settings) {
  enum class State { kMethod, kScheme, kHost, kPort, kPath, kQuery, kVersion };
  // Control characters in a URL would reach the server, and through the
  // target text the log lines, as they stand.
  if (std::any_of(line.begin(), line.end(), [](char c) { return IsControl(c); })) return Outcome::kMalformed;
  State state = State::kMethod;
  size_t skip = 0;
  for (char c : line) {
    if (skip > 0) {
      --skip;
      continue;
    }
    switch (state) {
      case State::kMethod:
        if (c != ' ') {
          m_method += c;
        } else if (m_method == "CONNECT") {
          m_schemeText = "SSL";
          state = State::kHost;
        } else {
          state = State::kScheme;
        }
        break;
      case State::kScheme:
        if (c == '/') {
          m_nonProxy = true;
          m_schemeText = "http";
          switch (settings.m_action) {
            case 1:
            case 3:
              m_path += '/';
              state = State::kPath;
              break;
            case 2:
              m_redirectURL = settings.m_redirectURL;
              return Outcome::kRedirect;
            default:
              return Outcome::kMalformed;
          }
        } else if (c == ':') {
          state = State::kHost;
          skip = 2;  // taken to be "//"
        } else {
          m_schemeText += c;
        }
        break;
      case State::kHost:
        if (c == ':') {
          state = State::kPort;
        } else if (c == '/') {
          m_path += '/';
          state = State::kPath;
        } else if (c == ' ') {
          m_path = "/";
          state = State::kVersion;
        } else {
          m_serverHost += c;
        }
        break;
      case State::kPort:
        if (c == '/') {
          m_path += '/';
          state = State::kPath;
        } else if (c == ' ') {
          m_path = "/";
          state = State::kVersion;
        } else {
          m_portText += c;
        }
        break;
      case State::kPath:
        if (c == '?') {
          state = State::kQuery;
        } else if (c == ' ') {
          state = State::kVersion;
        } else {
          m_path += c;
        }
        break;
      case State::kQuery:
        if (c == ' ') {
          state = State::kVersion;
        } else {
          m_query += c;
        }
        break;
      case State::kVersion:
        m_version += c;
        break;
    }
  }
  // A request line without a version ends inside its URL.
  if (state != State::kMethod && state != State::kScheme && m_path.empty()) m_path = "/";
  return std::nullopt;
}

bool CHTTPRequest::ParseHeaderLines(std::string_view lines) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the header block
    // A continuation line (obsolete folding) is read as part of the line
    // above by some servers and as a line of its own by others.
    if (line.front() == ' ' || line.front() == '\t') return false;
    std::string name;
    std::string value;
    // White space before the colon is refused for the same reason.
    if (!SplitHeaderLine(line, &name, &value) || !IsToken(name)) return false;
    if (m_headers.Count() >= kMaxHeaderCount || name.size() + value.size() > kMaxHeaderLength) return false;
    m_headers.Add(name, value);
  }
  return true;
}

bool CHTTPRequest::CheckFraming() {
  std::optional<uint64_t> length;
  bool repeated = false;
  for (const CHTTPHeader& header : m_headers.Entries()) {
    if (!EqualNoCase(header.m_name, "content-length")) continue;
    // A list of values ("5, 5") counts like repeated lines.
    std::string_view rest = header.m_value;
    for (;;) {
      const size_t comma = rest.find(',');
      uint64_t value = 0;
      if (!ParseDecimal(Trim(rest.substr(0, comma)), &value)) return false;
      if (length && *length != value) return false;
      repeated = repeated || length.has_value();
      length = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (length && m_headers.Has("transfer-encoding")) return false;
  if (repeated) m_headers.SetSingle("Content-Length", std::to_string(*length));
  return true;
}

void CHTTPRequest::DropConnectionHeaders() {
  std::vector<std::string> named;
  for (const CHTTPHeader& header : m_headers.Entries()) {
    if (!EqualNoCase(header.m_name, "connection")) continue;
    std::string_view rest = header.m_value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view token = Trim(rest.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const std::string& name : named) {
    // The headers that frame the message and name its host are the
    // request's own, whatever a client says of its connection.
    if (EqualNoCase(name, "host") || EqualNoCase(name, "content-length") || EqualNoCase(name, "transfer-encoding")) {
      continue;
    }
    m_headers.RemoveAll(name);
  }
  m_headers.RemoveAll("connection");
  m_headers.RemoveAll("proxy-connection");
}

CHTTPRequest::Outcome CHTTPRequest::HTTPParseRequest(const CNonProxySettings& settings) {
  m_headers.Clear();
  m_target.clear();
  m_schemeText.clear();
  m_portText.clear();
  if (m_headLength == 0 || m_headLength > m_text.size()) m_headLength = m_text.size();
  const std::string_view head = std::string_view(m_text).substr(0, m_headLength);
  // A zero byte or a CR that does not end a line would end a header early
  // for one reader and not for another.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) {
      return Outcome::kMalformed;
    }
  }
  size_t lineEnd = head.find('\n');
  if (lineEnd == std::string_view::npos) lineEnd = head.size();
  std::string_view line = head.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (std::optional<Outcome> answered = ParseRequestLine(line, settings)) return *answered;
  // A request without a version is one line; bytes after it mean the line
  // was cut by a line feed inside it.
  if (m_version.empty() && m_text.find_first_not_of("\r\n", m_headLength) != std::string::npos) {
    return Outcome::kMalformed;
  }
  if (lineEnd < head.size() && !ParseHeaderLines(head.substr(lineEnd + 1))) return Outcome::kMalformed;
  if (!CheckFraming()) return Outcome::kMalformed;
  if (IsPostOrPut()) m_body = m_text.substr(m_headLength);

  if (!m_nonProxy && !IsHostName(m_serverHost)) return Outcome::kMalformed;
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
  if (!m_nonProxy && m_serverHost.empty() &&
      (m_scheme == kSchemeHTTP || m_scheme == kSchemeHTTPS || m_scheme == kSchemeFTP || m_scheme == kSchemeSSL)) {
    return Outcome::kMalformed;
  }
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
  DropConnectionHeaders();
  // The URL names the server; a Host the client sent as well may name
  // another, which the server would then serve. A request forwarded to the
  // inner server keeps the name the client used for the proxy.
  if (!m_nonProxy) m_headers.SetSingle("Host", m_portText.empty() ? m_serverHost : m_serverHost + ":" + m_portText);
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
    // The client's credentials for a proxy are for an upstream proxy only;
    // an origin server (also one reached through a tunnel) never sees them.
    if (connectMethod != 1 && EqualNoCase(header.m_name, "proxy-authorization")) continue;
    AppendHeaderLine(text, header.m_name, header.m_value);
  }
  if (!tunnel) text += "Connection: close\r\n";
  text += "\r\n";
  if (IsPostOrPut()) text += m_body;
  m_text = text;
  return text;
}

std::string CHTTPRequest::Redirect() const { return "HTTP/1.0 302 Found\r\nLocation: " + m_redirectURL + "\r\n\r\n"; }

bool CHTTPRequest::IsPostOrPut() const { return EqualNoCase(m_method, "POST") || EqualNoCase(m_method, "PUT"); }
