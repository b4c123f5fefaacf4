#pragma once
// An ordered list of HTTP header lines (name, value), as received. Names keep
// their case; look-ups compare them without regard to case. Used for both the
// request and the response headers of a WWW session.
//
// Threads: a plain value owned by one session; no locking.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct CHTTPHeader {
  std::string m_name;
  std::string m_value;
};

class CHTTPHeaderList {
 public:
  // The value of the first entry with this name, or empty text.
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  // Replaces the value of every entry with this name; adds nothing.
  void Set(const std::string& name, const std::string& value);
  // Leaves exactly one entry of this name: the first keeps its place and its
  // name's case and takes the value, later ones go; with none, the entry is
  // added in front.
  void SetSingle(const std::string& name, const std::string& value);
  void Add(const std::string& name, const std::string& value);
  // Removes the first entry with this name only.
  void Remove(const std::string& name);
  // Removes every entry with this name.
  void RemoveAll(const std::string& name);
  void Clear() { m_headers.clear(); }

  // Each entry as "name: value\r\n" ("name:\r\n" for an empty value), in
  // list order.
  std::string Format() const;

  size_t Count() const { return m_headers.size(); }
  bool Empty() const { return m_headers.empty(); }
  const std::vector<CHTTPHeader>& Entries() const { return m_headers; }

 private:
  std::vector<CHTTPHeader> m_headers;
};

// Case-insensitive equality of two ASCII texts.
bool EqualNoCase(const std::string& a, const std::string& b);

// One header line as sent: the name, a colon and a space, the value.
void AppendHeaderLine(std::string& text, const std::string& name, const std::string& value);

// The offset just past the empty line that ends a header block, or npos
// while the block is incomplete. A line ends with LF, with or without a CR
// before it; the first line (the request or status line) never counts as the
// empty one.
size_t HeaderBlockEnd(std::string_view text);

// Splits one header line (without its line end) as name, colon, optional
// white space, value, optional white space. False when there is no colon.
bool SplitHeaderLine(std::string_view line, std::string* name, std::string* value);
