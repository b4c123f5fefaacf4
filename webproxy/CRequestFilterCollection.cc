/*
 * The collection is itself the lockable list of owned filter pointers, and each method takes its
 * guard for the whole walk. Matching asks each filter in order and stops at the first that
 * matches. Each filter then takes its own lock inside the collection's.
 */
#include "webproxy/CRequestFilterCollection.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

CRequestFilterCollection::~CRequestFilterCollection() { RemoveAllFilters(); }

void CRequestFilterCollection::Serialize(CArchive& archive) {
  Guard guard(*this);
  if (archive.IsStoring()) {
    archive.WriteCount(GetCount());
    for (CRequestFilter* filter : *this) archive.WriteObject(filter);
    return;
  }
  RemoveAllFilters();
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    // Unreadable filters are skipped, leaving fewer than the stored count.
    if (std::unique_ptr<CRequestFilter> filter = archive.ReadObject<CRequestFilter>()) AddTail(filter.release());
  }
}

void CRequestFilterCollection::AddFilter(std::unique_ptr<CRequestFilter> filter) {
  Guard guard(*this);
  AddTail(filter.release());
}

void CRequestFilterCollection::RemoveAllFilters() {
  Guard guard(*this);
  for (CRequestFilter* filter : *this) delete filter;
  RemoveAll();
}

void CRequestFilterCollection::SaveToRegistry(const std::string& key) {
  Guard guard(*this);
  DeleteSectionTree(key);
  OpenSection(key);
  unsigned number = 0;
  for (CRequestFilter* filter : *this) filter->SaveToRegistry(key + "\\Filter" + std::to_string(number++));
}

void CRequestFilterCollection::LoadFromRegistry(const std::string& key) {
  Guard guard(*this);
  RemoveAllFilters();
  for (const std::string& subkey : EnumSubsections(key)) {
    // Every subkey becomes a filter, even one holding no criteria, which then matches every
    // session and entry.
    auto filter = std::make_unique<CRequestFilter>();
    filter->LoadFromRegistry(key + "\\" + subkey);
    AddTail(filter.release());
  }
}

bool CRequestFilterCollection::MatchesEntry(const CCacheEntry& entry) const {
  Guard guard(*this);
  for (const CRequestFilter* filter : *this) {
    if (filter->MatchesEntry(entry)) return true;
  }
  return false;
}

bool CRequestFilterCollection::MatchesRequest(CSession& session) const {
  Guard guard(*this);
  for (const CRequestFilter* filter : *this) {
    // Returns at the first matching filter, so later filters are not evaluated.
    if (filter->MatchesRequest(session)) return true;
  }
  return false;
}
