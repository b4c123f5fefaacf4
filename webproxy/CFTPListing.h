#pragma once
// The HTML page of an FTP directory listing: each line of the server's
// listing becomes a link with an icon, between a header (with the server's
// banner) and a footer.
//
// The listing comes from a remote server: every name, detail and banner is
// escaped for HTML and every link target is percent-encoded, so a file named
// "<script>" shows as text; a listing line is bounded (see ReceiveListing of
// CWWWFTPClient) and read only within its length.
//
// Threads: any; reads the settings store (the footer's link) and tests for
// icon files in the working directory; keeps no state.
#include <cstddef>
#include <string>

class CFTPListing {
 public:
  // Longest listing line taken from a server.
  static constexpr size_t kMaxLineLength = 8096;
  static constexpr const char* kDefaultMakerLink = "http://www.vexo.example/";

  enum class Line { kEntry, kSkip, kMalformed };

  struct Entry {
    std::string name;
    std::string details;
    bool directory = false;
  };

  // One listing line (without its line feed): skipped when it holds "total"
  // (any case) or is blank; a directory when it holds "<dir>" (any case) or
  // starts with "d" or "l" (a link "name -> target" keeps only the name);
  // the name is the text after the last space with trailing white space
  // removed, the details the text before it. Malformed without a space.
  static Line ParseLine(const std::string& line, Entry& entry);

  // `path` is the directory's URL path as requested (percent-encoded);
  // `shownPath` the same decoded; `banner` the server's last multi-line
  // reply.
  static std::string Header(const std::string& path, const std::string& shownPath, const std::string& banner,
                            const std::string& resourceDirectory);
  static std::string EntryLine(const std::string& path, const Entry& entry, const std::string& resourceDirectory);
  // The footer with the link to the maker's site (setting "MakerWebSite" of
  // the "Settings" section).
  static std::string Footer();

  // The icon of an entry: "http://portava-internal/Resources/<x>.gif" when
  // the file "<resourceDirectory>/<x>.gif" can be read (x is "Directory",
  // the name's extension, or "Default"), else the browser's built-in
  // "internal-gopher-menu" or "internal-gopher-unknown".
  static std::string GetIconURL(const std::string& name, bool directory, const std::string& resourceDirectory);

  // The path as a link base: ends with "/" so that names are appended below
  // the directory (a directory asked for without its final "/" too).
  static std::string DirectoryBase(const std::string& path);
  // A name as one segment of a URL path (or, keeping its slashes, as a
  // path).
  static std::string PercentEncode(const std::string& name, bool keepSlashes);
  // The URL path percent-decoded; false when it holds CR, LF or a zero byte
  // (raw or encoded), which must never reach an FTP server as a command.
  static bool DecodePath(const std::string& path, std::string& decoded);
};
