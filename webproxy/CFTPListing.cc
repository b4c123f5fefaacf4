/*
 * Turns the lines of an FTP server's directory listing into an HTML page. ParseLine splits each
 * raw line into a name, its details and a directory flag. Header, then one EntryLine per entry,
 * then Footer produce the page in that order. Icons are chosen by looking for readable files in a
 * resource directory. Links are percent-encoded names under the directory base, and each server or
 * path text goes through EscapeHTML. DecodePath turns a percent-encoded request path back into
 * bytes and refuses line breaks and NUL.
 */
#include "webproxy/CFTPListing.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/store/SettingsStore.h"
#include "webproxy/HTTPErrorPage.h"

namespace {

// Longest extension looked up as an icon file name.
constexpr size_t kMaxIconExtension = 16;
constexpr const char* kIconBase = "http://portava-internal/Resources/";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether a file is readable decides between a resource URL and a built-in icon name.
bool Readable(const std::string& file) { return ::access(file.c_str(), R_OK) == 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CFTPListing::Line CFTPListing::ParseLine(const std::string& raw, Entry& entry) {
  std::string line = raw;
  // Trailing white space (the CR of the line end, blanks) is no one's name.
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  // Lines holding only blanks or tabs carry no entry.
  if (line.find_first_not_of(" \t") == std::string::npos) return Line::kSkip;
  const std::string lower = Lower(line);
  // The lowercased line is searched for "total" anywhere, which catches the summary line of
  // Unix-style listings.
  if (lower.find("total") != std::string::npos) return Line::kSkip;
  // A DOS-style "<DIR>" or a mode starting with d or l counts as a directory. "drwxr-xr-x 2 u g
  // 512 Jan 1 pub" gives the name "pub", the flag set, and all text before the last space as
  // details.
  entry.directory = lower.find("<dir>") != std::string::npos || lower[0] == 'd' || lower[0] == 'l';
  if (lower[0] == 'l') {
    // "name -> target": the cut falls on the space before the arrow.
    const size_t arrow = line.find("->");
    // For "lrwx ... bin -> usr/bin" the erase starts at the space before "->", leaving "... bin",
    // so the name is "bin".
    if (arrow != std::string::npos && arrow > 0) line.erase(arrow - 1);
  }
  const size_t space = line.rfind(' ');
  // After trimming, a line with no space at all has no separable name.
  if (space == std::string::npos) return Line::kMalformed;
  entry.name = line.substr(space + 1);
  while (!entry.name.empty() && std::isspace(static_cast<unsigned char>(entry.name.back()))) entry.name.pop_back();
  entry.details = line.substr(0, space);
  return Line::kEntry;
}

std::string CFTPListing::GetIconURL(const std::string& name, bool directory, const std::string& resourceDirectory) {
  if (directory) {
    return Readable(resourceDirectory + "/Directory.gif") ? std::string(kIconBase) + "Directory.gif"
                                                          : "internal-gopher-menu";
  }
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    // The extension is what follows the last dot: "a.tar.gz" looks for "gz.gif".
    const std::string extension = name.substr(dot + 1);
    // A server's name never becomes a path: only letters and digits.
    const bool plain = !extension.empty() && extension.size() <= kMaxIconExtension &&
                       std::all_of(extension.begin(), extension.end(),
                                   [](unsigned char c) { return std::isalnum(c) != 0; });
    if (plain && Readable(resourceDirectory + "/" + extension + ".gif")) {
      return std::string(kIconBase) + extension + ".gif";
    }
  }
  // A file without a usable icon falls back to Default.gif, or to a built-in icon name when that
  // file is missing.
  return Readable(resourceDirectory + "/Default.gif") ? std::string(kIconBase) + "Default.gif"
                                                      : "internal-gopher-unknown";
}

std::string CFTPListing::DirectoryBase(const std::string& path) {
  // An empty path is the root. Any other path gets exactly one trailing slash, so "pub" and "pub/"
  // both give "pub/".
  if (path.empty()) return "/";
  return path.back() == '/' ? path : path + "/";
}

std::string CFTPListing::PercentEncode(const std::string& name, bool keepSlashes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // strchr would match the terminating NUL, hence the c != 0 test. A space becomes "%20", byte
    // 0xE9 becomes "%E9", and "/" is kept only with keepSlashes.
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@", c)) || (keepSlashes && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool CFTPListing::DecodePath(const std::string& path, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A "%" without two hex digits after it stays literal: "100%" decodes to itself.
    if (c == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    }
    // Checked after decoding, so "%0D%0A" is refused as well. On false, decoded holds only the
    // part before the bad byte.
    if (c == '\r' || c == '\n' || c == '\0') return false;
    decoded += c;
  }
  return true;
}

std::string CFTPListing::Header(const std::string& path, const std::string& shownPath, const std::string& banner,
                                const std::string& resourceDirectory) {
  // An empty shown path or "/" is displayed as "/".
  const std::string shown = EscapeHTML(shownPath.empty() || shownPath == "/" ? "/" : shownPath);
  std::string wrapped;
  std::string text = banner;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!text.empty()) wrapped = "<HR><FONT SIZE=3>" + EscapeHTML(text) + "</FONT><HR>";
  // The parent link is the directory base followed by "../".
  return "<HTML><HEAD><TITLE>Directory of " + shown + "</TITLE></HEAD><BODY><PRE><H2>Directory of " + shown +
         "</H2>" + wrapped + "<A HREF=\"" + EscapeHTML(DirectoryBase(path)) +
         "../\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + EscapeHTML(GetIconURL("", true, resourceDirectory)) +
         "\"><B>Parent directory</B></A>\r\n";
}

std::string CFTPListing::EntryLine(const std::string& path, const Entry& entry, const std::string& resourceDirectory) {
  // Names are padded to 20 columns. A longer name gets no padding, but the tab still separates it
  // from the details.
  const std::string filler(entry.name.size() < 20 ? 20 - entry.name.size() : 0, ' ');
  const std::string suffix = entry.directory ? "/" : "";
  // A directory always gets the directory icon, whatever its name.
  const std::string icon = GetIconURL(entry.directory ? "" : entry.name, entry.directory, resourceDirectory);
  // A name that starts with "/" is a path of its own.
  const std::string target = !entry.name.empty() && entry.name[0] == '/'
                                 ? PercentEncode(entry.name, true)
                                 : DirectoryBase(path) + PercentEncode(entry.name, false);
  return "<A HREF=\"" + EscapeHTML(target + suffix) + "\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + EscapeHTML(icon) +
         "\"><B>" + EscapeHTML(entry.name) + "</B></A>" + filler + "\t" + EscapeHTML(entry.details) + "\r\n";
}

std::string CFTPListing::Footer() {
  // The link comes from the settings store, falling back to a default. It is escaped like any
  // other text.
  const std::string link = ReadText("Settings", "MakerWebSite", kDefaultMakerLink);
  return "</PRE><HR><FONT COLOR=BLUE SIZE=2><I><B>Portava 2 Proxy Server by <A HREF=\"" + EscapeHTML(link) +
         "\">Vexo Software Limited</A></B></I></FONT></BODY></HTML>\r\n";
}
