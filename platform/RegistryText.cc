/*
 * Converts the whole store to and from REGEDIT4 text. Export walks every key below
 * HKEY_LOCAL_MACHINE inside one transaction, writing a bracketed path line for each key followed
 * by its values as quoted strings, dword: words or hex byte lists, then writes the text to the
 * file. Import splits the file into lines, and an Importer applies them in order inside one
 * transaction, with the last key line setting the current key; the first failing line makes the
 * body return false, so nothing is kept. The writer and the parser share the same escapes and hex
 * wrapping, so an export reads back as the same types and bytes.
 */
#include "platform/RegistryText.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/Registry.h"

namespace platform::registry {
namespace {

constexpr const char* kHeader = "REGEDIT4";
// Hex data is wrapped with a trailing backslash so that lines stay readable.
constexpr size_t kLineWidth = 77;

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Only backslash and quote are escaped, which are exactly the two escapes ParseQuoted accepts.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A string value is written literally only when reading the literal back gives
// exactly the same bytes: one terminating zero, no other zero, nothing that
// would break or blur the line.
bool IsLiteralString(const std::string& data) {
  // An empty value, or one without its terminating zero, is written as hex(1) instead.
  if (data.empty() || data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    // A zero before the last byte also lands here (0 < 0x20), so embedded zeros force hex.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string HexByte(unsigned char c) {
  static const char* digits = "0123456789abcdef";
  return {digits[c >> 4], digits[c & 15]};
}

void AppendHex(const std::string& prefix, const std::string& data, std::string* out) {
  *out += prefix;
  // The column includes the prefix: for a value named Name, "Name"=hex: is 11 columns before the
  // first byte.
  size_t column = prefix.size();
  for (size_t i = 0; i < data.size(); ++i) {
    std::string piece = HexByte(static_cast<unsigned char>(data[i]));
    // Every byte but the last carries its comma, so a wrapped line ends in ",\" and the importer's
    // joined text still separates the bytes.
    if (i + 1 < data.size()) piece += ',';
    // i > 0 keeps at least one byte on the first line even when a long name already passes the
    // width; a 3-column piece at column 75 gives 78 > 77 and starts a new line at column 2.
    if (i > 0 && column + piece.size() > kLineWidth) {
      *out += "\\\n  ";
      column = 2;
    }
    *out += piece;
    column += piece.size();
  }
  *out += '\n';
}

void AppendValue(const Value& value, std::string* out) {
  // An empty name is the key's default value, written as @, which ValueLine reads back as the
  // empty name.
  std::string head = (value.name.empty() ? std::string("@") : Quote(value.name)) + "=";
  if (value.type == kString && IsLiteralString(value.data)) {
    *out += head + Quote(value.data.substr(0, value.data.size() - 1)) + "\n";
  } else if (value.type == kDword && value.data.size() == 4) {
    uint32_t n = 0;
    // The bytes are little-endian: data 2a 00 00 00 gives n = 42 and dword:0000002a.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value.data[i]);
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", n);
    *out += head + text + "\n";
  } else if (value.type == kBinary) {
    AppendHex(head + "hex:", value.data, out);
  } else {
    char type[24];
    // Every other type, including kExpandString and a kString that failed the literal test, keeps
    // its number: type 2 writes hex(2):.
    std::snprintf(type, sizeof type, "hex(%x):", value.type);
    AppendHex(head + type, value.data, out);
  }
}

bool HasLineBreak(const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; }

// Depth first, each key before its subkeys, siblings in creation order.
bool ExportTree(std::string* out, std::string* error) {
  // Used as a stack: popping from the back while pushing children in reverse gives depth-first
  // creation order.
  std::vector<std::pair<Key, std::string>> pending{{kLocalMachine, kLocalMachineName}};
  while (!pending.empty()) {
    auto [key, path] = std::move(pending.back());
    pending.pop_back();
    // A line break would split the [path] line; checking every popped path covers each key name on
    // the way down.
    if (HasLineBreak(path)) {
      *error = "cannot export a key whose name holds a line break: " + path.substr(0, path.find_first_of("\r\n"));
      return false;
    }
    *out += "[" + path + "]\n";
    for (const auto& value : Values(key)) {
      if (HasLineBreak(value.name)) {
        *error = "cannot export a value whose name holds a line break, in " + path;
        return false;
      }
      AppendValue(value, out);
    }
    *out += "\n";
    auto names = SubKeys(key);
    // Pushed last to first so that the first-created subkey ends up on top and is exported next:
    // children A, B push B, then A.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      Key child = OpenKey(key, *it);
      if (child == kNoKey) {
        *error = "cannot read key " + path + "\\" + *it;
        return false;
      }
      pending.emplace_back(child, path + "\\" + *it);
    }
  }
  return true;
}

// ---- import ----

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// strcasecmp stops at a zero byte, so the length comparison rejects a root with a zero byte after
// a matching prefix.
bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0 && std::strlen(b) == a.size(); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string starting at text[*pos] == '"'; leaves *pos after the
// closing quote.
bool ParseQuoted(const std::string& text, size_t* pos, std::string* out, std::string* what) {
  out->clear();
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      // A backslash at the end, or before any other character, is refused rather than kept, so
      // every quoted text has a single reading.
      if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
        *what = "unknown escape in a quoted string (only \\\\ and \\\" are allowed)";
        return false;
      }
      c = text[++i];
    }
    *out += c;
  }
  *what = "unterminated quoted string";
  return false;
}

bool ParseHexBytes(const std::string& text, std::string* out, std::string* what) {
  out->clear();
  std::string rest = Trim(text);
  if (rest.empty()) return true;
  std::stringstream items(rest);
  std::string item;
  while (std::getline(items, item, ',')) {
    item = Trim(item);
    // An item is one or two hex digits: "a" and "0a" both give 10, while "100" or an empty item
    // from ",," is refused.
    if (item.empty() || item.size() > 2 || HexDigit(item[0]) < 0 || (item.size() == 2 && HexDigit(item[1]) < 0)) {
      *what = "bad hex byte \"" + item + "\"";
      return false;
    }
    int v = HexDigit(item[0]);
    if (item.size() == 2) v = v * 16 + HexDigit(item[1]);
    *out += static_cast<char>(v);
  }
  // getline yields nothing after a final comma, so "01," would pass the loop; this check catches
  // it.
  if (rest.back() == ',') {
    *what = "hex data ends with a comma";
    return false;
  }
  return true;
}

class Importer {
 public:
  explicit Importer(std::vector<std::string> lines) : m_lines(std::move(lines)) {}

  // Applies every line; false with "line N: ..." in *error at the first fault.
  bool Run(std::string* error) {
    bool sawHeader = false;
    // m_index is a member so that ValueLine can advance it over continuation lines; the loop then
    // resumes after them.
    for (m_index = 0; m_index < m_lines.size(); ++m_index) {
      std::string line = Trim(m_lines[m_index]);
      // Blank and comment lines may come before the header as well.
      if (line.empty() || line[0] == ';') continue;
      bool ok;
      if (!sawHeader) {
        // The first meaningful line must be exactly REGEDIT4; anything else fails on that line.
        ok = line == kHeader || Failed("the file does not start with " + std::string(kHeader));
        sawHeader = true;
      } else if (line[0] == '[') {
        ok = KeyLine(line);
      } else if (line[0] == '"' || line[0] == '@') {
        ok = ValueLine(line);
      } else {
        ok = Failed("not a key, a value or a comment");
      }
      if (!ok) {
        *error = "line " + std::to_string(m_errorLine + 1) + ": " + m_what;
        return false;
      }
    }
    // A file holding only blanks and comments has no header and is refused.
    if (!sawHeader) {
      *error = "line 1: the file does not start with " + std::string(kHeader);
      return false;
    }
    return true;
  }

 private:
  // Records the message and the current line and always returns false, so callers can write ok ||
  // Failed(...).
  bool Failed(std::string what) {
    m_what = std::move(what);
    m_errorLine = m_index;
    return false;
  }

  bool KeyLine(const std::string& line) {
    if (line.back() != ']') return Failed("a key line must end with ]");
    std::string path = line.substr(1, line.size() - 2);
    bool remove = !path.empty() && path[0] == '-';
    if (remove) path.erase(0, 1);
    size_t slash = path.find('\\');
    std::string root = path.substr(0, slash);
    std::string sub = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    // Only the one root is accepted, spelled out or as HKLM, in any case.
    if (!EqualNoCase(root, kLocalMachineName) && !EqualNoCase(root, "HKLM")) {
      return Failed("key outside HKEY_LOCAL_MACHINE: " + path);
    }
    // "[HKLM\]" has a slash with nothing after it; "[HKLM]" alone names the root.
    if (slash != std::string::npos && sub.empty()) return Failed("bad key path: " + path);
    if (remove) {
      // Value lines after a deletion have no key until the next key line.
      m_key = kNoKey;
      if (sub.empty()) return Failed("HKEY_LOCAL_MACHINE itself cannot be deleted");
      // Deleting a key that is already gone is no fault.
      if (OpenKey(kLocalMachine, sub) != kNoKey && !DeleteTree(kLocalMachine, sub)) {
        return Failed("cannot delete key " + path);
      }
      return true;
    }
    // An empty sub names the root itself, so "[HKLM]" makes the root the current key.
    m_key = CreateKey(kLocalMachine, sub);
    return m_key != kNoKey || Failed("bad key path: " + path);
  }

  bool ValueLine(const std::string& line) {
    if (m_key == kNoKey) return Failed("a value line outside a key");
    size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(line, &pos, &name, &m_what)) {
      return Failed(m_what);
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return Failed("expected = after the value name");
    std::string data = Trim(line.substr(pos + 1));
    if (data == "-") {
      DeleteValue(m_key, name);  // a value already gone is no fault
      return true;
    }
    uint32_t type;
    std::string bytes;
    if (!data.empty() && data[0] == '"') {
      size_t end = 0;
      if (!ParseQuoted(data, &end, &bytes, &m_what)) return Failed(m_what);
      if (!Trim(data.substr(end)).empty()) return Failed("text after the closing quote");
      type = kString;
      // The zero that export stripped is restored, so "ab" stores three bytes.
      bytes += '\0';
    } else if (data.compare(0, 6, "dword:") == 0) {
      std::string digits = data.substr(6);
      if (digits.empty() || digits.size() > 8) return Failed("a dword needs 1 to 8 hex digits");
      uint32_t n = 0;
      for (char c : digits) {
        if (HexDigit(c) < 0) return Failed("a dword needs 1 to 8 hex digits");
        // At most 8 digits fit in 32 bits; the result is stored little-endian, so dword:1 becomes
        // 01 00 00 00.
        n = n * 16 + static_cast<uint32_t>(HexDigit(c));
      }
      type = kDword;
      for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xff);
    } else if (data.compare(0, 3, "hex") == 0) {
      size_t colon = data.find(':');
      if (colon == std::string::npos) return Failed("expected : after hex");
      std::string kind = data.substr(3, colon - 3);
      if (kind.empty()) {
        type = kBinary;
      } else {
        // The type is 1 to 8 hex digits inside parentheses, 3 to 10 characters in all: hex(2) sets
        // type 2.
        if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')' || kind.size() > 10) {
          return Failed("bad hex type " + kind);
        }
        type = 0;
        for (size_t i = 1; i + 1 < kind.size(); ++i) {
          if (HexDigit(kind[i]) < 0) return Failed("bad hex type " + kind);
          type = type * 16 + static_cast<uint32_t>(HexDigit(kind[i]));
        }
      }
      std::string text = data.substr(colon + 1);
      // Kept so that a fault is reported on the value's first line, not on the continuation line
      // reached.
      const size_t first = m_index;
      // Continued lines end with a backslash.
      while (!text.empty() && text.back() == '\\') {
        text.pop_back();
        if (++m_index >= m_lines.size()) {
          m_index = first;
          return Failed("hex data continues past the end of the file");
        }
        text += Trim(m_lines[m_index]);
        text = Trim(text);
      }
      std::string what;
      if (!ParseHexBytes(text, &bytes, &what)) {
        m_index = first;
        return Failed(what);
      }
    } else {
      return Failed("unknown value data: " + data);
    }
    // A refused SetValue fails the line like a syntax fault, so the transaction keeps nothing.
    return SetValue(m_key, name, type, bytes) || Failed("cannot set value " + Quote(name));
  }

  std::vector<std::string> m_lines;
  size_t m_index = 0;
  size_t m_errorLine = 0;
  std::string m_what;
  Key m_key = kNoKey;
};

bool ReadFile(const std::string& path, std::string* content, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried instead of failing the import.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

bool ExportText(const std::string& path, std::string* error) {
  std::string text = std::string(kHeader) + "\n\n";
  std::string why;
  // One transaction, so that the file is one consistent picture of the store.
  if (!RunTransaction([&] { return ExportTree(&text, &why); }, &why)) {
    if (error) *error = why;
    return false;
  }
  // The export holds the stored passwords: keep it as private as the store.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked; the loop carries on from done until every byte is
    // written.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A failure reported only by close still fails the export.
  if (::close(fd) != 0) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ImportText(const std::string& path, std::string* error) {
  std::string content;
  if (!ReadFile(path, &content, error)) return false;
  // A UTF-8 byte order mark is skipped so that the header still compares equal.
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line, since the loop stops once start reaches the end.
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops the \r of CRLF files; Trim would not, because it strips only spaces and tabs.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Importer importer(std::move(lines));
  std::string why;
  // When the importer fails, the body returns false and every change is rolled back; why then
  // holds its "line N" message, or the store's reason when begin or commit fails.
  if (!RunTransaction([&] { return importer.Run(&why); }, &why)) {
    if (error) *error = why;
    return false;
  }
  return true;
}

}  // namespace platform::registry
