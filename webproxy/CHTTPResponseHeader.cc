#include "webproxy/CHTTPResponseHeader.h"

#include <cstdio>

CHTTPResponseHeader::Intake CHTTPResponseHeader::Append(const char* data, size_t length, std::string* body) {
  m_buffer.append(data, length);
  size_t end = m_buffer.find("\r\n\r\n");
  if (end != std::string::npos) {
    end += 4;
  } else if ((end = m_buffer.find("\n\n")) != std::string::npos) {
    end += 2;
  } else {
    return m_buffer.size() > kMaxHeaderBuffer ? Intake::kTooLarge : Intake::kMore;
  }
  if (end > kMaxHeaderBuffer) return Intake::kTooLarge;
  body->assign(m_buffer, end, std::string::npos);
  m_buffer.resize(end);
  m_complete = true;
  return Intake::kComplete;
}

void CHTTPResponseHeader::HTTPParseResponse() {
  std::string codeText;
  std::string name;
  std::string value;
  int state = 0;
  for (char c : m_buffer) {
    switch (state) {
      case 0:  // version
        if (c == ' ') {
          state = 1;
        } else {
          m_version += c;
        }
        break;
      case 1:  // code
        if (c == '\n') {
          state = 3;
        } else if (c == ' ') {
          state = 2;
        } else if (c != '\r') {
          codeText += c;
        }
        break;
      case 2:  // reason
        if (c == '\n') {
          state = 3;
        } else if (c != '\r') {
          m_reason += c;
        }
        break;
      case 3:  // header name
        if (c == '\r' || c == '\n' || c == ':') break;
        if (c == ' ') {
          state = 4;
        } else {
          name += c;
        }
        break;
      default:  // 4, header value
        if (c == '\n') {
          m_headers.Add(name, value);
          name.clear();
          value.clear();
          state = 3;
        } else if (c != '\r') {
          value += c;
        }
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
  m_headers.RemoveAll("connection");
  m_headers.RemoveAll("proxy-connection");
}

std::string CHTTPResponseHeader::FormatForClient(bool tunnel) const {
  char code[16];
  std::snprintf(code, sizeof code, "%3u", static_cast<unsigned>(m_code));
  return m_version + " " + code + " " + m_reason + "\r\n" + m_headers.Format() +
         (tunnel ? "\r\n" : "Connection: close\r\n\r\n");
}
