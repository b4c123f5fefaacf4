#include "access/CIPFilter.h"

#include <cctype>
#include <vector>

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

namespace {

std::vector<std::string> SplitParts(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == '.') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

std::string Padded(const std::string& part) {
  if (part.empty() || part.size() > 3) return {};
  return std::string(3 - part.size(), '0') + part;
}

// One part of a pattern in its three-character form; empty for a part that is
// not digits and wildcards of length one to three.
std::string CompilePart(const std::string& part) {
  if (part.empty() || part.size() > 3) return {};
  for (char c : part) {
    if (c != '*' && !std::isdigit(static_cast<unsigned char>(c))) return {};
  }
  if (part.find('*') == std::string::npos) return Padded(part);
  switch (part.size()) {
    case 1:
      return "???";
    case 2:
      // "*5" means any hundreds and tens before a 5; "5*" a three-digit part
      // beginning with 5.
      if (part[0] == '*' && std::isdigit(static_cast<unsigned char>(part[1]))) return std::string("??") + part[1];
      return std::string(1, part[0]) + "??";
    default: {
      std::string compiled = part;
      for (char& c : compiled) {
        if (c == '*') c = '?';
      }
      return compiled;
    }
  }
}

}  // namespace

void CIPFilter::Serialize(CArchive& archive) {
  archive.Transfer(InternalFilter);
  archive.Transfer(Filter);
  if (archive.IsLoading()) Compile();
}

bool CIPFilter::Compile() {
  InternalFilter.clear();
  m_valid = false;
  const std::vector<std::string> parts = SplitParts(Filter);
  // Fewer parts than four compare a leading part of the address ("*" or
  // "192.168"); more can never match a dotted address.
  if (parts.size() > 4) return false;
  std::string compiled;
  for (const std::string& part : parts) {
    const std::string piece = CompilePart(part);
    if (piece.empty()) return false;
    compiled += piece;
  }
  InternalFilter = compiled;
  m_valid = true;
  return true;
}

std::string CIPFilter::Normalise(const std::string& address) {
  std::string normalised;
  for (const std::string& part : SplitParts(address)) normalised += Padded(part);
  return normalised;
}

bool CIPFilter::Matches(const std::string& address) const {
  if (!m_valid || InternalFilter.empty()) return false;
  const std::string normalised = Normalise(address);
  if (normalised.size() < InternalFilter.size()) return false;
  for (size_t i = 0; i < InternalFilter.size(); ++i) {
    if (InternalFilter[i] != '?' && InternalFilter[i] != normalised[i]) return false;
  }
  return true;
}

void CIPFilter::SaveSettings(const std::string& section) const {
  WriteText(section, "InternalFilter", InternalFilter);
  WriteText(section, "Filter", Filter);
}

void CIPFilter::LoadSettings(const std::string& section) {
  Filter = ReadText(section, "Filter", "");
  Compile();
}
