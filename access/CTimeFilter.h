#pragma once
// Whether a moment lies in an allowed part of the week: in some inclusion and
// in no exclusion. A filter without inclusions matches nothing.
//
// Ownership: the filter owns every slice in its two lists from the moment it
// is added until it is removed (which destroys it) or the filter is destroyed.
// Threads: each list has its own lock; Matches takes the inclusions' lock,
// releases it, then takes the exclusions'. Loading holds both, inclusions
// first. Slices are changed only by loading.
#include <memory>
#include <string>

#include "access/CFilterComponent.h"
#include "access/CTimeSlice.h"
#include "engine/store/CLockableList.h"
#include "platform/DateTime.h"

class CTimeFilter : public CFilterComponent {
 public:
  using SliceList = CLockableList<CTimeSlice>;

  CTimeFilter() = default;
  CTimeFilter(std::string name, std::string description);
  // Destroys every slice of both lists.
  ~CTimeFilter() override;

  const char* GetClassName() const override { return "CTimeFilter"; }
  void Serialize(CArchive& archive) override;
  // Deletes the section with everything below it first, so that slices removed
  // since the last save leave no "Inclusion"/"Exclusion" subsections behind.
  void SaveSettings(const std::string& section) override;
  // Adds the slices of the subsections whose names begin with "Incl" or
  // "Excl" to the slices already present; other subsections are ignored.
  void LoadSettings(const std::string& section) override;

  virtual bool Matches(const platform::DateTime& moment) const;

  // Takes the slice and appends it, unless that very object is already in the
  // list. Returns the slice, which stays valid until it is removed.
  CTimeSlice* AddInclusion(std::unique_ptr<CTimeSlice> slice);
  CTimeSlice* AddExclusion(std::unique_ptr<CTimeSlice> slice);
  // Removes and destroys the slice; false when it is not in the list.
  bool RemoveInclusion(const CTimeSlice* slice);
  bool RemoveExclusion(const CTimeSlice* slice);

  // For walking the slices; lock the list for the walk.
  const SliceList& Inclusions() const { return m_inclusions; }
  const SliceList& Exclusions() const { return m_exclusions; }

 private:
  static CTimeSlice* Add(SliceList& list, std::unique_ptr<CTimeSlice> slice);
  static bool Remove(SliceList& list, const CTimeSlice* slice);
  static bool AnyMatches(const SliceList& list, const platform::DateTime& moment);
  static void Save(const SliceList& list, const std::string& section, const char* word);

  // Each owns its slices (raw pointers destroyed by Remove and the destructor).
  SliceList m_inclusions;
  SliceList m_exclusions;
};
