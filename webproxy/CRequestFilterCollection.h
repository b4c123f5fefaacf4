#pragma once
// A list of request filters: an OR of ANDs. It matches a session (or a cache
// entry) when at least one filter matches; an empty collection matches
// nothing. Used for the web cache's cache and purge filters and for the
// request restriction of a right's recipient.
//
// Ownership: the collection owns its filters.
// Threads: as for a filter; the collection's lock is taken before a filter's.
#include <memory>
#include <string>

#include "engine/store/CLockableList.h"
#include "webproxy/CRequestFilter.h"

class CRequestFilterCollection : public CLockableList<CRequestFilter> {
 public:
  CRequestFilterCollection() = default;
  ~CRequestFilterCollection() override;

  const char* GetClassName() const override { return "CRequestFilterCollection"; }
  // Under the lock: the filters with their class tags. Loading frees the
  // filters first.
  void Serialize(CArchive& archive) override;

  // Deletes the key with everything below it (so removed filters do not come
  // back), then saves each filter under "<key>\Filter<n>".
  virtual void SaveToRegistry(const std::string& key);
  // Replaces the filters with one per subkey of the key, in the store's order.
  virtual void LoadFromRegistry(const std::string& key);
  virtual bool MatchesEntry(const CCacheEntry& entry) const;
  virtual bool MatchesRequest(CSession& session) const;

  void AddFilter(std::unique_ptr<CRequestFilter> filter);
  // Destroys every filter.
  void RemoveAllFilters();
};
