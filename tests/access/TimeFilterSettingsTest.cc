/*
 * Checks that a CTimeFilter written with SaveSettings and read back with LoadSettings keeps its
 * name, description, inclusions and exclusions, and shows which subsections LoadSettings accepts.
 * Each test gets its own store file from the fixture, then either builds a filter and saves it or
 * writes raw values by hand. Results are read through Slices, which copies a filter's slice
 * pointers while the list's guard is held, and are compared field by field with ExpectSameSlice.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "access/CTimeFilter.h"
#include "access/CTimeSlice.h"
#include "engine/store/SettingsStore.h"
#include "platform/DateTime.h"
#include "platform/Registry.h"

using platform::DateTime;

namespace {

// A fresh settings store in a temporary file for each test.
class TimeFilterSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the file name keeps test runs in parallel processes from sharing one
    // store.
    m_path = std::filesystem::temp_directory_path() /
             ("access-settings-" + std::to_string(getpid()) + ".db");
    // Removing any leftover file first means every test starts from an empty store.
    std::filesystem::remove(m_path);
    std::string error;
    ASSERT_TRUE(platform::registry::Open(m_path.string(), &error)) << error;
    SetSettingsRoot("Test Maker", "Test Product");
  }
  // Closes the registry before deleting, then removes the database along with the "-wal" and
  // "-shm" companion files the store may leave beside it.
  void TearDown() override {
    platform::registry::Close();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(m_path.string() + suffix);
    }
  }

  std::filesystem::path m_path;
};

// The returned pointers are still owned by the filter, so they stay valid only while the filter
// keeps those slices.
std::vector<const CTimeSlice*> Slices(const CTimeFilter::SliceList& list) {
  CTimeFilter::SliceList::Guard guard(list);
  return {list.begin(), list.end()};
}

// Compares every field that a save and load must carry over, including the description text.
void ExpectSameSlice(const CTimeSlice& a, const CTimeSlice& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(a.Every, b.Every);
  EXPECT_EQ(a.CheckTime, b.CheckTime);
  EXPECT_EQ(a.EveryWhat, b.EveryWhat);
  EXPECT_EQ(a.StartTime, b.StartTime);
  EXPECT_EQ(a.EndTime, b.EndTime);
}

// Saves a filter with three inclusions and two exclusions, then saves it again with one of each
// removed and checks that no subsection from the first save survives.
TEST_F(TimeFilterSettingsTest, SaveLoadRoundTripLeavesNoStaleSlices) {
  const std::string section = "Rights\\Right0\\Recipient0\\TimeFilter";
  CTimeFilter saved("Office", "Office hours");
  // The weekly constructor takes only the time of day, so the dates are on 30 December 1899.
  CTimeSlice* first = saved.AddInclusion(std::make_unique<CTimeSlice>(
      CTimeSlice::kWeekdays, DateTime(1899, 12, 30, 9, 0, 0), DateTime(1899, 12, 30, 17, 0, 0)));
  first->Name = "Days";
  // Describe builds the description that is saved and later compared after loading.
  first->Describe();
  CTimeSlice* second = saved.AddInclusion(std::make_unique<CTimeSlice>(
      DateTime(2024, 1, 6, 10, 0, 0), DateTime(2024, 1, 6, 14, 30, 0)));
  // A default slice covers every day; it is narrowed here to the weekend.
  CTimeSlice* third = saved.AddInclusion(std::make_unique<CTimeSlice>());
  third->EveryWhat = CTimeSlice::kWeekend;
  // Bit 3 is Wednesday, so this excludes Wednesday noon to 13:00.
  saved.AddExclusion(std::make_unique<CTimeSlice>(1u << 3, DateTime(1899, 12, 30, 12, 0, 0),
                                                  DateTime(1899, 12, 30, 13, 0, 0)));
  CTimeSlice* staleExclusion = saved.AddExclusion(std::make_unique<CTimeSlice>());
  saved.SaveSettings(section);

  // Fewer slices the second time: the tree is rewritten, not patched.
  ASSERT_TRUE(saved.RemoveInclusion(third));
  ASSERT_TRUE(saved.RemoveExclusion(staleExclusion));
  saved.Name = "Renamed";
  saved.SaveSettings(section);
  // Each list is numbered again from zero, and the Inclusion2 and Exclusion1 left by the first
  // save are gone.
  EXPECT_EQ(EnumSubsections(section),
            (std::vector<std::string>{"Inclusion0", "Inclusion1", "Exclusion0"}));

  CTimeFilter loaded;
  loaded.LoadSettings(section);
  EXPECT_EQ(loaded.Name, "Renamed");
  EXPECT_EQ(loaded.Description, "Office hours");
  const auto got = Slices(loaded.Inclusions());
  ASSERT_EQ(got.size(), 2u);
  ExpectSameSlice(*got[0], *first);
  ExpectSameSlice(*got[1], *second);
  EXPECT_EQ(got[0]->Description, "Every weekday from 9:00:00 to 17:00:00");
  ASSERT_EQ(loaded.Exclusions().GetCount(), 1u);
  ExpectSameSlice(*Slices(loaded.Exclusions())[0], *Slices(saved.Exclusions())[0]);
  // These moments are Monday 9:00 in office hours, Wednesday 12:30 in the lunch exclusion,
  // Saturday 12:00 inside the dated range, and Sunday 12:00, which no remaining slice covers.
  for (const DateTime t : {DateTime(2024, 1, 1, 9, 0, 0), DateTime(2024, 1, 3, 12, 30, 0),
                           DateTime(2024, 1, 6, 12, 0, 0), DateTime(2024, 1, 7, 12, 0, 0)}) {
    EXPECT_EQ(loaded.Matches(t), saved.Matches(t)) << t.Format("%c");
  }
}

// LoadSettings appends slices after any the filter already holds and takes only subsections whose
// names begin with "Incl" or "Excl", with the case matching.
TEST_F(TimeFilterSettingsTest, LoadTakesInclAndExclPrefixesOnlyAndKeepsPresentSlices) {
  const std::string section = "Filters\\Time";
  // Each subsection holds one marker so the test can tell which were taken.
  const struct {
    const char* name;
    uint32_t marker;
  } stored[] = {{"Inclusion0", 1}, {"Exclusion0", 2}, {"InclOther", 4},
                {"inclusion1", 8}, {"Incl", 16},      {"Extra", 32}, {"Exc", 64}};
  for (const auto& s : stored) {
    // Only EveryWhat is written, so every other slice value has to come from the defaults.
    WriteNumber(section + "\\" + s.name, "EveryWhat", s.marker);
  }
  CTimeFilter filter;
  filter.AddInclusion(std::make_unique<CTimeSlice>());
  filter.LoadSettings(section);

  std::vector<uint32_t> inclusions, exclusions;
  for (const CTimeSlice* s : Slices(filter.Inclusions())) inclusions.push_back(s->EveryWhat);
  for (const CTimeSlice* s : Slices(filter.Exclusions())) exclusions.push_back(s->EveryWhat);
  // 127 is the slice added before loading. After it come Inclusion0, InclOther and Incl in the
  // order they were written. "inclusion1" (8) is skipped because of its lowercase i, and "Extra"
  // (32) and "Exc" (64) lack the "Excl" prefix.
  EXPECT_EQ(inclusions, (std::vector<uint32_t>{127, 1, 4, 16}));
  EXPECT_EQ(exclusions, (std::vector<uint32_t>{2}));

  // Values missing from a subsection read as their defaults; times as 0.0.
  const CTimeSlice* bare = Slices(filter.Inclusions())[1];
  EXPECT_EQ(bare->Every, 1u);
  EXPECT_EQ(bare->CheckTime, 0u);
  EXPECT_EQ(bare->Name, "");
  EXPECT_EQ(bare->StartTime, DateTime(0.0));
  EXPECT_TRUE(bare->EndTime.IsValid());
}

}  // namespace
