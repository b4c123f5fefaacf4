/*
 * Owns an ordered list of locations on a locked array. Order decides the answer, because
 * UserForAddress returns the first match. Settings keep the order in subsection names
 * "Location<n>", renumbered from 0 on each save, and loading sorts by that number and inserts in
 * that order. Lookups by pattern text go through IndexOf; its callers pass the past-the-end answer
 * to GetAt and treat a null result as not found.
 */
#include "access/CLocationArray.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

namespace {
// "Location" and the decimal number after it.
constexpr size_t kPrefixLength = 8;

// The number after the subsection's first eight characters; 0 when there is
// none, so such a location sorts first.
size_t NumberOf(const std::string& subsection) {
  // Example: "Location12" gives 12, "Location3x" gives 3, and "Location" alone gives 0.
  if (subsection.size() <= kPrefixLength) return 0;
  size_t number = 0;
  for (size_t i = kPrefixLength; i < subsection.size(); ++i) {
    const char c = subsection[i];
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // A number too large for any array is placed at the end anyway.
    if (number > 1000000) break;
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  return number;
}
}  // namespace

CLocationArray::~CLocationArray() { RemoveAll(); }

void CLocationArray::Serialize(CArchive& archive) {
  Guard guard(*this);
  if (archive.IsStoring()) {
    archive.WriteCount(GetSize());
    for (CLocation* location : *this) archive.WriteObject(location);
    return;
  }
  RemoveAll();
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    // A null object read from the archive is skipped and not stored.
    if (std::unique_ptr<CLocation> location = archive.ReadObject<CLocation>()) Add(std::move(location));
  }
}

void CLocationArray::ReplaceWith(CLocationArray& other) {
  if (&other == this) return;
  Guard guard(*this);
  Guard otherGuard(other);
  RemoveAll();
  // The base Add and RemoveAll move the pointers across without deleting them, so each location
  // ends up owned by this array alone.
  for (CLocation* location : other) CLockableArray<CLocation>::Add(location);
  other.CLockableArray<CLocation>::RemoveAll();
}

void CLocationArray::SaveSettings(const std::string& section) {
  // The section is cleared before the lock is taken. The numbers written are the current
  // positions, so the names run without gaps from Location0.
  DeleteSectionTree(section);
  Guard guard(*this);
  size_t position = 0;
  for (CLocation* location : *this) {
    location->SaveSettings(section + "\\Location" + std::to_string(position++));
  }
}

void CLocationArray::LoadSettings(const std::string& section) {
  Guard guard(*this);
  std::vector<std::pair<size_t, std::unique_ptr<CLocation>>> loaded;
  for (const std::string& subsection : EnumSubsections(section)) {
    auto location = std::make_unique<CLocation>();
    location->LoadSettings(section + "\\" + subsection);
    loaded.emplace_back(NumberOf(subsection), std::move(location));
  }
  // The sort is stable, so locations with equal numbers, such as several unnumbered ones at 0,
  // keep the order in which the store listed them.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Inserting in ascending order keeps the stored order. Example: Location0 and Location2 loaded
  // into an empty array land at index 0 and then, because the array is shorter than 2, at the end,
  // index 1.
  for (auto& [number, location] : loaded) InsertAt(number, location.release());
}

void CLocationArray::RemoveAll() {
  Guard guard(*this);
  for (CLocation* location : *this) delete location;
  CLockableArray<CLocation>::RemoveAll();
}

void CLocationArray::Add(std::unique_ptr<CLocation> location) {
  if (!location) return;
  Guard guard(*this);
  CLockableArray<CLocation>::Add(location.release());
}

size_t CLocationArray::IndexOf(const std::string& filter) const {
  // Takes no lock; every caller here holds the guard.
  for (size_t i = 0; i < GetSize(); ++i) {
    if (GetAt(i)->GetFilter() == filter) return i;
  }
  return GetSize();
}

CLocation* CLocationArray::Find(const std::string& filter) const {
  Guard guard(*this);
  return GetAt(IndexOf(filter));
}

bool CLocationArray::Remove(const std::string& filter) {
  Guard guard(*this);
  const size_t index = IndexOf(filter);
  CLocation* location = GetAt(index);
  if (!location) return false;
  RemoveAt(index);
  delete location;
  return true;
}

bool CLocationArray::Replace(const std::string& filter, std::unique_ptr<CLocation> location) {
  Guard guard(*this);
  const size_t index = IndexOf(filter);
  CLocation* previous = GetAt(index);
  if (!previous || !location) return false;
  SetAtGrow(index, location.release());
  delete previous;
  return true;
}

void CLocationArray::Promote(const std::string& filter) {
  Guard guard(*this);
  const size_t index = IndexOf(filter);
  if (index == 0 || index >= GetSize()) return;
  std::swap(*(begin() + static_cast<std::ptrdiff_t>(index)), *(begin() + static_cast<std::ptrdiff_t>(index - 1)));
}

void CLocationArray::Demote(const std::string& filter) {
  Guard guard(*this);
  const size_t index = IndexOf(filter);
  // Both the not-found answer GetSize() and the last index fail this test, so neither case moves
  // anything.
  if (index + 1 >= GetSize()) return;
  std::swap(*(begin() + static_cast<std::ptrdiff_t>(index)), *(begin() + static_cast<std::ptrdiff_t>(index + 1)));
}

std::string CLocationArray::UserForAddress(const std::string& address) const {
  Guard guard(*this);
  for (const CLocation* location : *this) {
    if (location->Matches(address)) return location->Username;
  }
  return {};
}
