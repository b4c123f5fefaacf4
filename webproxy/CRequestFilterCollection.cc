#include "webproxy/CRequestFilterCollection.h"

#include "engine/store/SettingsStore.h"

CRequestFilterCollection::~CRequestFilterCollection() { RemoveAllFilters(); }

// The archive encoding arrives with the remote control protocol.
void CRequestFilterCollection::Serialize(CArchive& /*archive*/) {}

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
    if (filter->MatchesRequest(session)) return true;
  }
  return false;
}
