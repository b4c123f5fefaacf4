#pragma once
// The replies of an FTP server as the WWW proxy reads them, one line at a
// time: single-line replies, and multi-line ones ("220-" ... "220 ") whose
// text becomes the banner shown on directory pages. Also the passive-mode
// reply's port.
//
// Every read of a line checks its length first; the banner is bounded.
//
// Threads: a plain value owned by one session; no locking, no I/O.
#include <cstddef>
#include <cstdint>
#include <string>

class CFTPReplyReader {
 public:
  // Banner text kept from one multi-line reply; the rest is dropped.
  static constexpr size_t kMaxBanner = 8192;

  // Takes one line as read (its line end included or not). True when it
  // completes a reply, whose code Code() then holds; false for a line of a
  // multi-line reply in progress.
  bool TakeLine(const std::string& line);

  // The code of the last reply (or of the multi-line reply in progress).
  int32_t Code() const { return m_code; }
  // The text of the last multi-line reply.
  const std::string& Banner() const { return m_banner; }

  // The decimal value of the line's first three characters; 0 unless all
  // three are digits.
  static int32_t ReplyCode(const std::string& line);
  // The port of a "227 text (h1,h2,h3,h4,p1,p2)" reply: six numbers of at
  // most 255 after the first "(" (with text before it), the port being
  // p1 * 256 + p2. The address is returned but the proxy never connects to
  // it (see CWWWFTPClient). False for anything else or a port of 0.
  static bool ParsePassiveReply(const std::string& line, std::string& address, uint32_t& port);

 private:
  void AppendBanner(const std::string& text);

  int32_t m_code = 0;
  int32_t m_multiLineCode = 0;
  std::string m_banner;
};
