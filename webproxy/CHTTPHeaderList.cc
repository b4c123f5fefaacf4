#include "webproxy/CHTTPHeaderList.h"

#include <algorithm>
#include <strings.h>

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string CHTTPHeaderList::Get(const std::string& name) const {
  for (const CHTTPHeader& header : m_headers) {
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
    if (EqualNoCase(header.m_name, name)) header.m_value = value;
  }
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
  for (const CHTTPHeader& header : m_headers) {
    text += header.m_name;
    text += ": ";
    text += header.m_value;
    text += "\r\n";
  }
  return text;
}
