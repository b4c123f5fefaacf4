#pragma once
// One browser request as the WWW session sees it: the collection of the
// request text from the client's reads, the character state machine that
// parses it into method, scheme, host, port, path, query, version, headers and
// body, the target text and cache key, and the request sent upstream.
//
// Every peer-controlled size is bounded: the request text until it is
// complete, the number of header lines and the length of each; a request past
// a bound is malformed ("400 Malformed Request"). So is a request whose
// framing a server could read differently from this proxy (a header line
// without a colon or continued on the next line, both Transfer-Encoding and
// Content-Length, Content-Length values that disagree or are not decimal) and
// one whose request line holds control characters or whose host is not a
// host name.
//
// Threads: a plain value owned by one session; no locking, no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webproxy/CHTTPHeaderList.h"

// Scheme identifiers of the WWW proxy.
enum : int32_t {
  kSchemeNone = 0,
  kSchemeUnknown = 1,
  kSchemeHTTP = 2,
  kSchemeHTTPS = 3,
  kSchemeFTP = 4,
  kSchemeGopher = 5,
  kSchemeWAIS = 6,
  kSchemeSSL = 7,
};

// "NONE", "UNKNOWN", "HTTP", ... for a scheme identifier ("UNKNOWN" out of range).
const char* SchemeText(int32_t scheme);
// The identifier of a URL's scheme text, compared without regard to case.
int32_t SchemeFromText(const std::string& text);

// What the service says about requests addressed to the proxy as if it were
// a web server, copied into the session.
struct CNonProxySettings {
  uint32_t m_action = 0;  // 0 refuse, 1 forward, 2 redirect, 3 serve from ServerRoot
  std::string m_host;
  uint32_t m_port = 0;
  bool m_prependResource = false;
  std::string m_prependInfo;
  std::string m_redirectURL;
};

class CHTTPRequest {
 public:
  // Bounds on what a client may send. The request text bound applies while
  // the text is incomplete; the body of a POST or PUT that follows the header
  // block is relayed, not collected.
  static constexpr size_t kMaxRequestText = 64 * 1024;
  static constexpr size_t kMaxHeaderCount = 128;
  static constexpr size_t kMaxHeaderLength = 16 * 1024;  // name plus value

  enum class Intake { kIncomplete, kComplete, kTooLarge };

  // What HTTPParseRequest found.
  enum class Outcome {
    kHandle,            // a request for a server (or tunnel) to be handled
    kMalformed,         // "400 Malformed Request"
    kRedirect,          // answer with Redirect()
    kInternalResource,  // serve the engine's own file FileName()
    kServerRoot,        // serve Path() below ServerRoot
    kDenied,            // "401 Request denied": a path leaving its directory
  };

  // Appends one read's bytes to the request text and tells whether the text
  // is complete: it holds a line end and, when its request line names a
  // version, the blank line after the headers. A line ends with LF, with or
  // without CR before it. Bytes are kept as they came, zero bytes included,
  // so a binary body that arrives with the headers stays whole.
  Intake Receive(const char* data, size_t length);

  // Parses the request line and headers. May be called once per request
  // text. For a request with an absolute URL the headers come out as they go
  // to the server: one Host naming the URL's host, without Connection,
  // Proxy-Connection and the headers Connection names.
  Outcome HTTPParseRequest(const CNonProxySettings& settings);

  // The request to send to the server or upstream proxy. connectMethod 1
  // sends absolute URLs (and "CONNECT host:port" for a tunnel) to a proxy of
  // the same protocol, with the client's Proxy-Authorization; every other
  // method sends the path, and never the client's proxy credentials. The
  // request always asks the server to close after its response, because the
  // session relays until the server closes and serves one request per
  // connection.
  std::string BuildUpstreamRequest(uint32_t connectMethod);

  // The redirection answer for a non-proxy request with action 2.
  std::string Redirect() const;

  bool IsPostOrPut() const;

  // Request state.
  bool m_received = false;
  std::string m_text;
  // Bytes of the request line and header block, blank line included; what
  // follows in the text is body or tunnel data.
  size_t m_headLength = 0;
  std::string m_method;
  int32_t m_scheme = kSchemeNone;
  std::string m_schemeText;
  std::string m_serverHost;
  uint32_t m_serverPort = 0;
  std::string m_portText;
  std::string m_path;
  std::string m_query;
  std::string m_version;
  CHTTPHeaderList m_headers;
  std::string m_body;
  std::string m_cacheKey;
  std::string m_target = "http://";
  bool m_nonProxy = false;
  // For kInternalResource: the file name relative to the working directory.
  std::string m_fileName;
  std::string m_redirectURL;

 private:
  // Fills method, scheme text, host, port text, path, query and version from
  // the request line; a non-proxy request that is answered at once (or
  // refused) returns its outcome.
  std::optional<Outcome> ParseRequestLine(std::string_view line, const CNonProxySettings& settings);
  // Header lines up to the blank line; false for a line that is malformed.
  bool ParseHeaderLines(std::string_view lines);
  // False when Content-Length and Transfer-Encoding could frame the body two
  // ways; agreeing Content-Length values become one.
  bool CheckFraming();
  // Drops Connection, Proxy-Connection and the headers Connection names.
  void DropConnectionHeaders();
};
