#include "gateways/CMappings.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"
#include "platform/Registry.h"

namespace {

constexpr char kPrefix[] = "Mapping";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
// Longer names are not ours: the store's own enumeration never gives them.
constexpr size_t kMaxKeyName = 512;

// The number after "Mapping"; 0 when there is none, so such a rule sorts
// first, as a location without a number does.
uint32_t NumberOf(const std::string& name) {
  uint32_t number = 0;
  for (size_t i = kPrefixLength; i < name.size(); ++i) {
    const char c = name[i];
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (number > 100000000) break;  // beyond any list; keeps its place at the end
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  return number;
}

// The subkeys of a key without creating it: loading leaves the store as it
// found it.
std::vector<std::string> SubkeysOf(const std::string& key) {
  namespace registry = platform::registry;
  const registry::Key root = OpenSettingsRoot();
  if (root == registry::kNoKey) return {};
  const registry::Key opened = registry::OpenKey(root, key);
  if (opened == registry::kNoKey) return {};
  return registry::SubKeys(opened);
}

}  // namespace

CMappings::~CMappings() { RemoveAll(); }

void CMappings::Serialize(CArchive& archive) {
  Guard guard(*this);
  archive.Transfer(m_allowDefault);
  if (archive.IsLoading()) RemoveAll();
  m_defaultDestination.Serialize(archive);
  if (archive.IsStoring()) {
    archive.WriteCount(GetCount());
    for (CMapping* mapping : *this) archive.WriteObject(mapping);
    return;
  }
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    if (std::unique_ptr<CMapping> mapping = archive.ReadObject<CMapping>()) Add(std::move(mapping));
  }
}

void CMappings::Add(std::unique_ptr<CMapping> mapping) {
  if (!mapping) return;
  Guard guard(*this);
  AddTail(mapping.release());
}

bool CMappings::Remove(const CMapping* mapping) {
  Guard guard(*this);
  if (!CLockableList<CMapping>::Remove(mapping)) return false;
  delete mapping;
  return true;
}

void CMappings::RemoveAll() {
  Guard guard(*this);
  for (CMapping* mapping : *this) delete mapping;
  CLockableList<CMapping>::RemoveAll();
}

bool CMappings::FindDestination(const CSession& session, CHostPort& destination) const {
  Guard guard(*this);
  for (const CMapping* mapping : *this) {
    if (mapping->Matches(session)) {
      destination = mapping->m_destination;
      return true;
    }
  }
  if (!m_allowDefault) return false;
  destination = m_defaultDestination;
  return true;
}

void CMappings::SaveToRegistry(const std::string& key) {
  try {
    Guard guard(*this);
    DeleteSectionTree(key);
    WriteNumber(key, "AllowDefault", m_allowDefault);
    m_defaultDestination.SaveToRegistry(key);
    uint32_t number = 0;
    for (CMapping* mapping : *this) mapping->SaveToRegistry(key + "\\" + kPrefix + std::to_string(number++));
  } catch (...) {
    // A store that fails keeps the rules in memory; the next save tries again.
  }
}

void CMappings::LoadFromRegistry(const std::string& key) {
  Guard guard(*this);
  m_allowDefault = ReadNumber(key, "AllowDefault", 1);
  m_defaultDestination.LoadFromRegistry(key);
  std::vector<std::pair<uint32_t, std::unique_ptr<CMapping>>> loaded;
  for (const std::string& name : SubkeysOf(key)) {
    if (name.size() > kMaxKeyName || name.compare(0, kPrefixLength, kPrefix) != 0) continue;
    auto mapping = std::make_unique<CMapping>();
    mapping->LoadFromRegistry(key + "\\" + name);
    loaded.emplace_back(NumberOf(name), std::move(mapping));
  }
  // The store enumerates in creation order, which after hand edits need not
  // be the numbers' order (Mapping10 before Mapping2); the first rule that
  // applies wins, so the numbers decide.
  std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [number, mapping] : loaded) AddTail(mapping.release());
}
