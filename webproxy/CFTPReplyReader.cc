/*
 * Reads an FTP server's replies one line at a time. TakeLine remembers the code of a multi-line
 * reply in progress, adds its text to the bounded banner through AppendBanner, and reports a
 * finished reply on its closing line. ReplyCode supplies the three-digit code for both steps.
 * ParsePassiveReply works alone, without the reader's state.
 */
#include "webproxy/CFTPReplyReader.h"

#include <cctype>

int32_t CFTPReplyReader::ReplyCode(const std::string& line) {
  if (line.size() < 3) return 0;
  int32_t code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

void CFTPReplyReader::AppendBanner(const std::string& text) {
  if (m_banner.size() >= kMaxBanner) return;
  // Appends only the room left: with 8190 bytes kept and a 10-byte line, 2 bytes go in.
  m_banner.append(text, 0, kMaxBanner - m_banner.size());
}

bool CFTPReplyReader::TakeLine(const std::string& line) {
  if (line.size() >= 4 && line[3] == '-') {
    const int32_t code = ReplyCode(line);
    // Inside a multi-line reply, a line that starts like another code's
    // continuation is text of the reply in progress.
    if (m_multiLineCode != 0 && code != m_multiLineCode) {
      AppendBanner(line);
      return false;
    }
    // The banner is cleared only when a new multi-line reply opens, so a repeated "220-" line of
    // the same reply adds to it.
    if (m_multiLineCode == 0) m_banner.clear();
    m_multiLineCode = code;
    AppendBanner(line.substr(4));
    m_code = code;
    return false;
  }
  const int32_t code = ReplyCode(line);
  // Inside a multi-line reply, only the same code with a space closes it; any other line, even one
  // with no code (code 0), is banner text.
  if (m_multiLineCode != 0 && code != m_multiLineCode) {
    AppendBanner(line);
    return false;
  }
  m_code = code;
  m_multiLineCode = 0;
  return true;
}

bool CFTPReplyReader::ParsePassiveReply(const std::string& line, std::string& address, uint32_t& port) {
  const size_t open = line.find('(');
  // An opening parenthesis at offset 0 is refused, since text must come before it.
  if (open == std::string::npos || open == 0) return false;
  uint32_t values[6] = {};
  size_t at = open + 1;
  for (int i = 0; i < 6; ++i) {
    // Blanks may precede a number, as a scan of "%u" allows.
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t digits = 0;
    uint32_t value = 0;
    // At most four digits are read, so the value cannot overflow; four digits always exceed 255
    // and are refused below.
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(line[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    values[i] = value;
    const char expected = i < 5 ? ',' : ')';
    if (at >= line.size() || line[at] != expected) return false;
    ++at;
  }
  // For "(10,0,0,1,4,1)" the port is 4 * 256 + 1 = 1025.
  port = values[4] * 256 + values[5];
  if (port == 0) return false;
  address = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." + std::to_string(values[2]) + "." +
            std::to_string(values[3]);
  return true;
}
