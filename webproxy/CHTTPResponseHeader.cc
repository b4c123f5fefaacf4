#include "webproxy/CHTTPResponseHeader.h"

#include <cstdio>
#include <vector>

CHTTPResponseHeader::Intake CHTTPResponseHeader::Append(const char* data, size_t length, std::string* body) {
  m_buffer.append(data, length);
  const size_t end = HeaderBlockEnd(m_buffer);
  if (end == std::string::npos) return m_buffer.size() > kMaxHeaderBuffer ? Intake::kTooLarge : Intake::kMore;
  if (end > kMaxHeaderBuffer) return Intake::kTooLarge;
  body->assign(m_buffer, end, std::string::npos);
  m_buffer.resize(end);
  m_complete = true;
  return Intake::kComplete;
}

void CHTTPResponseHeader::ParseStatusLine(std::string_view line) {
  enum class State { kVersion, kCode, kReason };
  std::string codeText;
  State state = State::kVersion;
  for (char c : line) {
    switch (state) {
      case State::kVersion:
        if (c == ' ') {
          state = State::kCode;
        } else {
          m_version += c;
        }
        break;
      case State::kCode:
        if (c == ' ') {
          state = State::kReason;
        } else {
          codeText += c;
        }
        break;
      case State::kReason:
        m_reason += c;
        break;
    }
  }
  // The decimal value of the leading digits; three digits are all a status
  // code has, and more must not overflow.
  int32_t code = 0;
  for (size_t i = 0; i < codeText.size() && i < 9 && codeText[i] >= '0' && codeText[i] <= '9'; ++i) {
    code = code * 10 + (codeText[i] - '0');
  }
  m_code = code;
}

void CHTTPResponseHeader::HTTPParseResponse() {
  // A server's header is taken as kindly as the client would take it: what
  // cannot be a header line is left out rather than refusing the response,
  // and nothing that could end a line for the client passes through.
  std::string text = m_buffer;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) text[i] = ' ';
  }
  const std::string_view all(text);
  std::vector<CHTTPHeader> headers;
  size_t start = 0;
  bool statusLine = true;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (statusLine) {
      ParseStatusLine(line);
      statusLine = false;
      continue;
    }
    if (line.empty()) break;
    std::string name;
    std::string value;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the value above, joined by one space.
      SplitHeaderLine(":" + std::string(line), &name, &value);
      if (!headers.empty() && !value.empty()) {
        std::string& last = headers.back().m_value;
        last += (last.empty() ? "" : " ") + value;
      }
      continue;
    }
    if (!SplitHeaderLine(line, &name, &value)) continue;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (!name.empty()) headers.push_back({std::move(name), std::move(value)});
  }
  for (const CHTTPHeader& header : headers) m_headers.Add(header.m_name, header.m_value);
  m_headers.RemoveAll("connection");
  m_headers.RemoveAll("proxy-connection");
}

std::string CHTTPResponseHeader::FormatForClient(bool tunnel) const {
  char code[16];
  std::snprintf(code, sizeof code, "%3u", static_cast<unsigned>(m_code));
  return m_version + " " + code + " " + m_reason + "\r\n" + m_headers.Format() +
         (tunnel ? "\r\n" : "Connection: close\r\n\r\n");
}
