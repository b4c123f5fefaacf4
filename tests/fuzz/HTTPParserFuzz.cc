// libFuzzer target for the WWW proxy's parsers: the request collection and
// state machine (with every non-proxy action), the request built for the
// server, the response header collection and parsing, and HTTP dates. The first bytes
// choose how the input is split into reads, so partial reads are exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webproxy/CHTTPRequest.h"
#include "webproxy/CHTTPResponseHeader.h"
#include "webproxy/HTTPDate.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t readSize = 1 + data[0] * 37u;
  CNonProxySettings settings;
  settings.m_action = data[1] & 3u;
  settings.m_host = "inner";
  settings.m_port = 8080;
  settings.m_prependResource = (data[1] & 4u) != 0;
  settings.m_prependInfo = "pre";
  settings.m_redirectURL = "http://r/";
  const char* input = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  CHTTPRequest request;
  CHTTPRequest::Intake intake = CHTTPRequest::Intake::kIncomplete;
  size_t offset = 0;
  while (offset < length && intake == CHTTPRequest::Intake::kIncomplete) {
    const size_t n = std::min(readSize, length - offset);
    intake = request.Receive(input + offset, n);
    offset += n;
    Check(intake != CHTTPRequest::Intake::kIncomplete || request.m_text.size() <= CHTTPRequest::kMaxRequestText);
  }
  if (intake == CHTTPRequest::Intake::kComplete) {
    const CHTTPRequest::Outcome outcome = request.HTTPParseRequest(settings);
    Check(request.m_headers.Count() <= CHTTPRequest::kMaxHeaderCount);
    if (outcome == CHTTPRequest::Outcome::kHandle) {
      Check(request.m_serverPort <= 65535);
      // What goes to a server and into the log lines holds no control byte
      // in its URL, and its head has exactly the line ends the proxy wrote.
      for (char c : request.m_target) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
      for (uint32_t method = 0; method < 2; ++method) {
        CHTTPRequest copy = request;
        const std::string upstream = copy.BuildUpstreamRequest(method);
        const size_t headEnd = upstream.find("\r\n\r\n");
        Check(headEnd != std::string::npos);
        for (size_t i = 0; i < headEnd; ++i) {
          Check(upstream[i] != '\0');
          Check((upstream[i] != '\r' || upstream[i + 1] == '\n') && (upstream[i] != '\n' || upstream[i - 1] == '\r'));
        }
      }
    }
  }

  CHTTPResponseHeader response;
  std::string body;
  CHTTPResponseHeader::Intake responseIntake = CHTTPResponseHeader::Intake::kMore;
  offset = 0;
  while (offset < length && responseIntake == CHTTPResponseHeader::Intake::kMore) {
    const size_t n = std::min(readSize, length - offset);
    responseIntake = response.Append(input + offset, n, &body);
    offset += n;
  }
  if (responseIntake == CHTTPResponseHeader::Intake::kComplete) {
    Check(response.m_buffer.size() <= CHTTPResponseHeader::kMaxHeaderBuffer);
    response.HTTPParseResponse();
    Check(!response.m_headers.Has("connection"));
    // Header lines reach the client one per line, whatever the server sent.
    for (const CHTTPHeader& header : response.m_headers.Entries()) {
      Check(header.m_name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
      Check(header.m_value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    }
    (void)response.FormatForClient();
  }

  std::time_t when = 0;
  (void)ParseHTTPDate(std::string(input, std::min<size_t>(length, 64)), &when);
  return 0;
}
