// libFuzzer target for what an FTP server sends the WWW proxy: reply lines
// (multi-line replies, the banner, passive replies) and listing lines turned
// into HTML. The banner stays bounded, a passive reply gives a usable port or
// nothing, and a listing entry's link and text carry no markup of the
// server's making.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webproxy/CFTPListing.h"
#include "webproxy/CFTPReplyReader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The link target of an entry line: printable, no blank, quote or bracket.
void CheckLink(const std::string& html) {
  const size_t start = html.find("HREF=\"");
  Check(start != std::string::npos);
  const size_t end = html.find('"', start + 6);
  Check(end != std::string::npos);
  for (size_t i = start + 6; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(html[i]);
    Check(c > 0x20 && c < 0x7F && c != '<' && c != '>');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CFTPReplyReader reader;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    end = end == std::string::npos ? input.size() : end + 1;
    const std::string line = input.substr(start, end - start);
    start = end;

    if (reader.TakeLine(line)) Check(reader.Code() >= 0 && reader.Code() <= 999);
    Check(reader.Banner().size() <= CFTPReplyReader::kMaxBanner);
    std::string address;
    uint32_t port = 0;
    if (CFTPReplyReader::ParsePassiveReply(line, address, port)) Check(port >= 1 && port <= 65535);

    std::string decoded;
    if (CFTPListing::DecodePath(line, decoded)) {
      Check(decoded.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    }

    CFTPListing::Entry entry;
    if (CFTPListing::ParseLine(line.substr(0, CFTPListing::kMaxLineLength), entry) == CFTPListing::Line::kEntry) {
      const std::string html = CFTPListing::EntryLine("/dir/", entry, "/nonexistent");
      CheckLink(html);
      // Between the tags the proxy writes, the server's words are text.
      const size_t name = html.find("<B>") + 3;
      const size_t nameEnd = html.find("</B></A>", name);
      Check(nameEnd != std::string::npos);
      Check(html.find_first_of("<>\"", name) == nameEnd);
      const size_t details = html.find('\t', nameEnd);
      Check(details != std::string::npos && html.find_first_of("<>\"", details) == std::string::npos);
    }
  }
  const std::string header = CFTPListing::Header("/d/", "/d/", reader.Banner(), "/nonexistent");
  const size_t rule = header.find("<FONT SIZE=3>");
  if (rule != std::string::npos) {
    const size_t end = header.find("</FONT><HR>", rule);
    Check(end != std::string::npos && header.find_first_of("<>\"", rule + 13) == end);
  }
  return 0;
}
