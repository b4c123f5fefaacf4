#pragma once
// An ordered list of HTTP header lines (name, value), as received. Names keep
// their case; look-ups compare them without regard to case. Used for both the
// request and the response headers of a WWW session.
//
// Threads: a plain value owned by one session; no locking.
#include <cstddef>
#include <string>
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
  void Add(const std::string& name, const std::string& value);
  // Removes the first entry with this name only.
  void Remove(const std::string& name);
  // Removes every entry with this name.
  void RemoveAll(const std::string& name);
  void Clear() { m_headers.clear(); }

  // Each entry as "name: value\r\n", in list order.
  std::string Format() const;

  size_t Count() const { return m_headers.size(); }
  bool Empty() const { return m_headers.empty(); }
  const std::vector<CHTTPHeader>& Entries() const { return m_headers; }

 private:
  std::vector<CHTTPHeader> m_headers;
};

// Case-insensitive equality of two ASCII texts.
bool EqualNoCase(const std::string& a, const std::string& b);
