/*
 * Holds a filter's criteria as owned raw pointers in a lockable list and answers whether all of
 * them hold. Every method takes the list's guard for its whole walk. The load paths free the
 * current criteria before adding new ones, and registry loading picks each criterion's class from
 * its subkey's Type value.
 */
#include "webproxy/CRequestFilter.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"
#include "webproxy/CCachePurgeCriterion.h"

CRequestFilter::~CRequestFilter() { RemoveAllCriteria(); }

void CRequestFilter::Serialize(CArchive& archive) {
  CFilterComponent::Serialize(archive);
  CriterionList::Guard guard(m_criteria);
  if (archive.IsStoring()) {
    archive.WriteCount(m_criteria.GetCount());
    for (CRequestCriterion* criterion : m_criteria) archive.WriteObject(criterion);
    return;
  }
  RemoveAllCriteria();
  const size_t count = archive.ReadCount();
  // A criterion the archive cannot read is skipped, so the loaded list may be shorter than the
  // stored count.
  for (size_t i = 0; i < count; ++i) {
    if (std::unique_ptr<CRequestCriterion> criterion = archive.ReadObject<CRequestCriterion>()) {
      m_criteria.AddTail(criterion.release());
    }
  }
}

void CRequestFilter::AddCriterion(std::unique_ptr<CRequestCriterion> criterion) {
  CriterionList::Guard guard(m_criteria);
  // The list takes over the pointer; the destructor or RemoveAllCriteria deletes it.
  m_criteria.AddTail(criterion.release());
}

void CRequestFilter::RemoveAllCriteria() {
  CriterionList::Guard guard(m_criteria);
  for (CRequestCriterion* criterion : m_criteria) delete criterion;
  // Clearing after deleting leaves no dangling pointers for a later walk.
  m_criteria.RemoveAll();
}

void CRequestFilter::SaveToRegistry(const std::string& key) {
  CriterionList::Guard guard(m_criteria);
  DeleteSectionTree(key);
  OpenSection(key);
  WriteText(key, "Name", Name);
  WriteText(key, "Description", Description);
  // Numbers run from 0 in list order; loading does not read them back and only enumerates the
  // subkeys.
  unsigned number = 0;
  for (CRequestCriterion* criterion : m_criteria) {
    criterion->SaveToRegistry(key + "\\Criterion" + std::to_string(number++));
  }
}

void CRequestFilter::LoadFromRegistry(const std::string& key) {
  CriterionList::Guard guard(m_criteria);
  RemoveAllCriteria();
  Name = ReadText(key, "Name", "");
  Description = ReadText(key, "Description", "");
  for (const std::string& subkey : EnumSubsections(key)) {
    const std::string path = key + "\\" + subkey;
    const std::string type = ReadText(path, "Type", "");
    std::unique_ptr<CRequestCriterion> criterion;
    if (type == "CRequestCriterion") {
      criterion = std::make_unique<CRequestCriterion>();
    } else if (type == "CCachePurgeCriterion") {
      // A purge criterion is held through its CRequestCriterion base.
      criterion = std::make_unique<CCachePurgeCriterion>();
    } else {
      continue;
    }
    criterion->LoadFromRegistry(path);
    m_criteria.AddTail(criterion.release());
  }
}

bool CRequestFilter::MatchesEntry(const CCacheEntry& entry) const {
  CriterionList::Guard guard(m_criteria);
  // Stops at the first false criterion; with no criteria the loop is skipped and the result is
  // true.
  for (const CRequestCriterion* criterion : m_criteria) {
    if (!criterion->EvaluateEntry(entry)) return false;
  }
  return true;
}

bool CRequestFilter::MatchesRequest(CSession& session) const {
  CriterionList::Guard guard(m_criteria);
  for (const CRequestCriterion* criterion : m_criteria) {
    if (!criterion->Evaluate(session)) return false;
  }
  return true;
}
