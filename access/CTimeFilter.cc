/*
 * Keeps two owned lists of time slices and decides a moment by them: Matches asks the inclusions,
 * then the exclusions, each under its own list lock. Slices enter through Add, which takes
 * ownership, and leave through Remove or the destructor, both of which destroy them. Serialize and
 * LoadSettings rebuild the lists with both locks held, inclusions first. SaveSettings writes each
 * slice under a numbered subsection, which LoadSettings later sorts back into a list by its first
 * four letters.
 */
#include "access/CTimeFilter.h"

#include <utility>

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

CTimeFilter::CTimeFilter(std::string name, std::string description)
    : CFilterComponent(std::move(name), std::move(description)) {}

CTimeFilter::~CTimeFilter() {
  // Each list is emptied under its own lock, one after the other; RemoveAll then drops pointers
  // that are already deleted.
  for (SliceList* list : {&m_inclusions, &m_exclusions}) {
    SliceList::Guard guard(*list);
    for (CTimeSlice* slice : *list) delete slice;
    list->RemoveAll();
  }
}

void CTimeFilter::Serialize(CArchive& archive) {
  CFilterComponent::Serialize(archive);
  // Inclusions before exclusions, the order every user of both locks keeps.
  SliceList::Guard inclusions(m_inclusions);
  SliceList::Guard exclusions(m_exclusions);
  if (archive.IsStoring()) {
    for (SliceList* list : {&m_inclusions, &m_exclusions}) {
      archive.WriteCount(list->GetCount());
      for (CTimeSlice* slice : *list) archive.WriteObject(slice);
    }
    return;
  }
  // Loading replaces rather than adds: every old slice is destroyed before the first count is
  // read.
  for (SliceList* list : {&m_inclusions, &m_exclusions}) {
    for (CTimeSlice* slice : *list) delete slice;
    list->RemoveAll();
  }
  // Counts and slices come in the order they were stored, inclusions then exclusions; because a
  // count covers null entries too, a list can end up shorter than its count.
  for (SliceList* list : {&m_inclusions, &m_exclusions}) {
    const size_t count = archive.ReadCount();
    for (size_t i = 0; i < count; ++i) {
      // A null entry carries nothing to match; it is not kept.
      if (std::unique_ptr<CTimeSlice> slice = archive.ReadObject<CTimeSlice>()) Add(*list, std::move(slice));
    }
  }
}

CTimeSlice* CTimeFilter::Add(SliceList& list, std::unique_ptr<CTimeSlice> slice) {
  // A null slice adds nothing and yields null.
  if (!slice) return nullptr;
  SliceList::Guard guard(list);
  CTimeSlice* raw = slice.release();
  // Already in the list: the list owns it already, so the second owner is
  // dropped without destroying it.
  if (!list.Contains(raw)) list.AddTail(raw);
  return raw;
}

bool CTimeFilter::Remove(SliceList& list, const CTimeSlice* slice) {
  SliceList::Guard guard(list);
  if (!list.Remove(slice)) return false;
  delete slice;
  return true;
}

CTimeSlice* CTimeFilter::AddInclusion(std::unique_ptr<CTimeSlice> slice) {
  return Add(m_inclusions, std::move(slice));
}

CTimeSlice* CTimeFilter::AddExclusion(std::unique_ptr<CTimeSlice> slice) {
  return Add(m_exclusions, std::move(slice));
}

bool CTimeFilter::RemoveInclusion(const CTimeSlice* slice) { return Remove(m_inclusions, slice); }

bool CTimeFilter::RemoveExclusion(const CTimeSlice* slice) { return Remove(m_exclusions, slice); }

// Holds the list's lock for the whole walk and stops at the first slice that matches, so an empty
// list gives false.
bool CTimeFilter::AnyMatches(const SliceList& list, const platform::DateTime& moment) {
  SliceList::Guard guard(list);
  for (const CTimeSlice* slice : list) {
    if (slice->Matches(moment)) return true;
  }
  return false;
}

bool CTimeFilter::Matches(const platform::DateTime& moment) const {
  // The two locks are taken one after the other, never together.
  if (!AnyMatches(m_inclusions, moment)) return false;
  return !AnyMatches(m_exclusions, moment);
}

void CTimeFilter::Save(const SliceList& list, const std::string& section, const char* word) {
  SliceList::Guard guard(list);
  // Positions count from 0 in each list, giving subsections such as Inclusion0, Inclusion1 and
  // Exclusion0; the numbers only keep the names apart.
  unsigned position = 0;
  for (CTimeSlice* slice : list) {
    slice->SaveSettings(section + "\\" + word + std::to_string(position++));
  }
}

void CTimeFilter::SaveSettings(const std::string& section) {
  // The delete must come before the base class and the slices write, or it would erase what they
  // had just written.
  DeleteSectionTree(section);
  CFilterComponent::SaveSettings(section);
  Save(m_inclusions, section, "Inclusion");
  Save(m_exclusions, section, "Exclusion");
}

void CTimeFilter::LoadSettings(const std::string& section) {
  CFilterComponent::LoadSettings(section);
  // Inclusions before exclusions, the order every user of both locks keeps.
  SliceList::Guard inclusions(m_inclusions);
  SliceList::Guard exclusions(m_exclusions);
  for (const std::string& name : EnumSubsections(section)) {
    auto slice = std::make_unique<CTimeSlice>();
    slice->LoadSettings(section + "\\" + name);
    // For example "Inclusion3" gives "Incl"; a name shorter than four letters is kept whole and
    // matches neither.
    const std::string prefix = name.substr(0, 4);
    if (prefix == "Incl") {
      AddInclusion(std::move(slice));
    } else if (prefix == "Excl") {
      AddExclusion(std::move(slice));
    }
  }
}
