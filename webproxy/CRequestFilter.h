#pragma once
// A request filter: a named AND of criteria. It matches a session (or a cache
// entry) when every criterion is true; an empty filter matches everything.
//
// Ownership: the filter owns its criteria.
// Threads: many session threads evaluate a filter while the remote control
// session may replace it; every walk of the criteria list, the registry load
// and save hold the list's lock.
#include <memory>
#include <string>

#include "access/CFilterComponent.h"
#include "engine/store/CLockableList.h"
#include "webproxy/CRequestCriterion.h"

class CCacheEntry;
class CSession;

class CRequestFilter : public CFilterComponent {
 public:
  using CriterionList = CLockableList<CRequestCriterion>;

  CRequestFilter() = default;
  ~CRequestFilter() override;

  const char* GetClassName() const override { return "CRequestFilter"; }
  // Name, Description, then under the list's lock the criteria with their
  // class tags. Loading frees the criteria first.
  void Serialize(CArchive& archive) override;

  // Deletes the key with everything below it, then writes "Name",
  // "Description" and each criterion under "<key>\Criterion<n>".
  virtual void SaveToRegistry(const std::string& key);
  // Replaces the criteria with those stored below the key; a subkey whose
  // "Type" names no criterion class is skipped.
  virtual void LoadFromRegistry(const std::string& key);
  virtual bool MatchesEntry(const CCacheEntry& entry) const;
  virtual bool MatchesRequest(CSession& session) const;

  void AddCriterion(std::unique_ptr<CRequestCriterion> criterion);
  void RemoveAllCriteria();
  const CriterionList& Criteria() const { return m_criteria; }

 private:
  CriterionList m_criteria;  // owned
};
