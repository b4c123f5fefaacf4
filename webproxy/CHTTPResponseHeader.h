#pragma once
// The server's response header as the WWW session collects it: the header
// buffer filled from the server's reads until the blank line, the status line
// and header lines parsed from it, and the status line and headers rewritten
// for the client.
//
// The header buffer is bounded: a server whose header does not end within
// kMaxHeaderBuffer bytes is not waited for (Intake::kTooLarge).
//
// Threads: a plain value owned by one session; no locking, no I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webproxy/CHTTPHeaderList.h"

class CHTTPResponseHeader {
 public:
  static constexpr size_t kMaxHeaderBuffer = 64 * 1024;

  enum class Intake { kMore, kComplete, kTooLarge };

  // Appends one read's bytes. When the header is complete (after its empty
  // line; lines may end with CR LF or a bare LF) the bytes after it are moved
  // to `body` and dropped from the buffer.
  Intake Append(const char* data, size_t length, std::string* body);

  // Fills version, code, reason and headers from the buffer (a header line
  // is name, colon, optional white space, value), then drops the server's
  // "Connection" headers: the client's connection is not the server's.
  void HTTPParseResponse();

  // The status line ("%s %3u %s\r\n"), the headers, "Connection: close" (the
  // session relays until the server closes, so the client must not expect to
  // reuse its connection) and the blank line. A tunnel's answer from an
  // upstream proxy gets no "Connection" line: its connection carries on.
  std::string FormatForClient(bool tunnel = false) const;

  bool m_complete = false;
  std::string m_buffer;
  std::string m_version;
  int32_t m_code = 0;
  std::string m_reason;
  CHTTPHeaderList m_headers;

 private:
  void ParseStatusLine(std::string_view line);
};
