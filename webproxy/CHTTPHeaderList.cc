/*
 * Keeps headers in a vector in the order received; every look-up walks it and compares names with
 * EqualNoCase, so the first match by position is the one Get, Remove and SetSingle act on. Free
 * helpers handle the wire form: HeaderBlockEnd finds where a received block ends, SplitHeaderLine
 * splits one line into name and value, and AppendHeaderLine writes one line, which Format calls
 * for each entry.
 */
#include "webproxy/CHTTPHeaderList.h"

#include <algorithm>
#include <strings.h>

namespace {

bool IsOptionalWhiteSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty() && IsOptionalWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsOptionalWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool EqualNoCase(const std::string& a, const std::string& b) {
  // The sizes are compared first, so strncasecmp compares only texts of equal length.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string CHTTPHeaderList::Get(const std::string& name) const {
  for (const CHTTPHeader& header : m_headers) {
    // A missing header and an empty value both give empty text; Has tells them apart.
    if (EqualNoCase(header.m_name, name)) return header.m_value;
  }
  return {};
}

bool CHTTPHeaderList::Has(const std::string& name) const {
  return std::any_of(m_headers.begin(), m_headers.end(),
                     [&](const CHTTPHeader& header) { return EqualNoCase(header.m_name, name); });
}

void CHTTPHeaderList::Set(const std::string& name, const std::string& value) {
  for (CHTTPHeader& header : m_headers) {
    // There is no break, so every entry with the name is changed.
    if (EqualNoCase(header.m_name, name)) header.m_value = value;
  }
}

void CHTTPHeaderList::SetSingle(const std::string& name, const std::string& value) {
  auto first = std::find_if(m_headers.begin(), m_headers.end(),
                            [&](const CHTTPHeader& header) { return EqualNoCase(header.m_name, name); });
  if (first == m_headers.end()) {
    m_headers.insert(m_headers.begin(), {name, value});
    return;
  }
  first->m_value = value;
  // The removal starts just past the first match, so that entry keeps its place while later
  // matches are packed out.
  m_headers.erase(std::remove_if(first + 1, m_headers.end(),
                                 [&](const CHTTPHeader& header) { return EqualNoCase(header.m_name, name); }),
                  m_headers.end());
}

void CHTTPHeaderList::Add(const std::string& name, const std::string& value) { m_headers.push_back({name, value}); }

void CHTTPHeaderList::Remove(const std::string& name) {
  auto it = std::find_if(m_headers.begin(), m_headers.end(),
                         [&](const CHTTPHeader& header) { return EqualNoCase(header.m_name, name); });
  if (it != m_headers.end()) m_headers.erase(it);
}

void CHTTPHeaderList::RemoveAll(const std::string& name) {
  std::erase_if(m_headers, [&](const CHTTPHeader& header) { return EqualNoCase(header.m_name, name); });
}

std::string CHTTPHeaderList::Format() const {
  std::string text;
  for (const CHTTPHeader& header : m_headers) AppendHeaderLine(text, header.m_name, header.m_value);
  return text;
}

void AppendHeaderLine(std::string& text, const std::string& name, const std::string& value) {
  text += name;
  text += ':';
  // An empty value writes "name:" with no space after the colon.
  if (!value.empty()) {
    text += ' ';
    text += value;
  }
  text += "\r\n";
}

size_t HeaderBlockEnd(std::string_view text) {
  // The search starts after the first LF, so the request or status line is never taken as the
  // empty one. For "GET / HTTP/1.0\r\n\r\n", the first LF is at 15 and the next at 17, with CR at
  // 16, so the result is 18.
  size_t lineEnd = text.find('\n');
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 1;
    lineEnd = text.find('\n', start);
    if (lineEnd == start || (lineEnd == start + 1 && text[start] == '\r')) return lineEnd + 1;
  }
  return std::string_view::npos;
}

bool SplitHeaderLine(std::string_view line, std::string* name, std::string* value) {
  // The split is at the first colon, so "Host: a:80" gives the name "Host" and the value "a:80".
  // The name is not trimmed, and only spaces and tabs are trimmed from the value.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name->assign(line.substr(0, colon));
  value->assign(TrimWhiteSpace(line.substr(colon + 1)));
  return true;
}
