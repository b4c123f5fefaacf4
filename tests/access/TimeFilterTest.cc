/*
 * Exercises the matching, construction and description logic of CTimeSlice and CTimeFilter without
 * a settings store. Moments are built in the week of 1 January 2024, so the day of the month is
 * also the weekday. Weekly, Window and Range stand for the three kinds of slice: whole days from a
 * weekday bit set, a daily time window on those days, and an absolute date range. Table-driven
 * rows carry a label, so each failure names its case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/CTimeFilter.h"
#include "access/CTimeSlice.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

using platform::DateTime;

namespace {

// The week of Monday 1 January 2024: day 1 is Monday .. day 7 is Sunday.
DateTime At(int day, int hour, int minute = 0, int second = 0) {
  return DateTime(2024, 1, day, hour, minute, second);
}
// The date does not matter for windows, because the weekly constructor keeps only the time of day.
DateTime Clock(int hour, int minute = 0, int second = 0) { return At(1, hour, minute, second); }

// Each value is the day of the month in that week, so At(kWed, …) is Wednesday 3 January.
enum Day { kMon = 1, kTue, kWed, kThu, kFri, kSat, kSun };

// A default slice has CheckTime 0, so it matches whole days on the weekdays in days.
std::unique_ptr<CTimeSlice> Weekly(uint32_t days) {
  auto slice = std::make_unique<CTimeSlice>();
  slice->EveryWhat = days;
  return slice;
}
// The weekly constructor sets CheckTime 1, limiting matches to fromHour through toHour on the
// chosen days.
std::unique_ptr<CTimeSlice> Window(uint32_t days, int fromHour, int toHour) {
  return std::make_unique<CTimeSlice>(days, Clock(fromHour), Clock(toHour));
}
// The range constructor sets Every and EveryWhat to 0, so only the absolute start and end count.
std::unique_ptr<CTimeSlice> Range(const DateTime& from, const DateTime& to) {
  return std::make_unique<CTimeSlice>(from, to);
}

TEST(CTimeSliceTest, MatchesMomentsOfTheWeek) {
  const auto weekdays9to5 = Window(CTimeSlice::kWeekdays, 9, 17);
  // 42 sets bits 1, 3 and 5, which with Sunday as bit 0 are Monday, Wednesday and Friday.
  const auto mwfAllDay = Weekly(42);
  const auto sundays = Weekly(1);
  const auto saturdays = Weekly(64);
  // A window from 22:00 to 6:00 has its start after its end; the rows expect it to match no moment
  // at all, its own start and end included.
  const auto overnight = Window(CTimeSlice::kEveryDay, 22, 6);
  const auto range = Range(At(2, 12), At(4, 12));
  // Start after end: the rows expect no match even between the two dates.
  const auto backwards = Range(At(4, 12), At(2, 12));
  struct Row {
    const char* what;
    const CTimeSlice* slice;
    DateTime moment;
    bool expected;
  } rows[] = {
      {"window start is inclusive", weekdays9to5.get(), At(kMon, 9, 0, 0), true},
      {"window end is inclusive", weekdays9to5.get(), At(kFri, 17, 0, 0), true},
      {"a second past the end", weekdays9to5.get(), At(kMon, 17, 0, 1), false},
      {"a second before the start", weekdays9to5.get(), At(kWed, 8, 59, 59), false},
      {"inside on a weekday", weekdays9to5.get(), At(kThu, 12), true},
      {"inside the hours on Saturday", weekdays9to5.get(), At(kSat, 12), false},
      {"inside the hours on Sunday", weekdays9to5.get(), At(kSun, 12), false},
      {"whole day without a window, first second", mwfAllDay.get(), At(kMon, 0), true},
      {"whole day without a window, last second", mwfAllDay.get(), At(kWed, 23, 59, 59), true},
      {"day not in the set", mwfAllDay.get(), At(kTue, 12), false},
      {"Friday in the set", mwfAllDay.get(), At(kFri, 3), true},
      {"Sunday is bit 0", sundays.get(), At(kSun, 12), true},
      {"Sunday bit only", sundays.get(), At(kSat, 12), false},
      {"Saturday is bit 6", saturdays.get(), At(kSat, 12), true},
      {"Saturday bit only", saturdays.get(), At(kSun, 12), false},
      {"overnight window, late evening", overnight.get(), At(kMon, 23), false},
      {"overnight window, early morning", overnight.get(), At(kTue, 3), false},
      {"overnight window, its start", overnight.get(), At(kTue, 22), false},
      {"overnight window, its end", overnight.get(), At(kTue, 6), false},
      {"before the range", range.get(), At(kTue, 11, 59, 59), false},
      {"range start is inclusive", range.get(), At(kTue, 12), true},
      {"inside the range", range.get(), At(kWed, 0), true},
      {"range end is inclusive", range.get(), At(kThu, 12), true},
      {"after the range", range.get(), At(kThu, 12, 0, 1), false},
      {"same weekday a week later", range.get(), DateTime(2024, 1, 10, 0, 0, 0), false},
      {"start after end", backwards.get(), At(kWed, 12), false},
      {"invalid moment, weekly", mwfAllDay.get(), DateTime::Invalid(), false},
      {"invalid moment, range", range.get(), DateTime::Invalid(), false},
  };
  // The row label is streamed into the failure message, so a failing case is named.
  for (const Row& row : rows) {
    EXPECT_EQ(row.slice->Matches(row.moment), row.expected) << row.what;
  }
}

// A default slice stamps StartTime and EndTime with the current time. The clock is frozen so that
// DateTime::Now returns exactly that moment, then reset to the real clock so later tests are not
// affected.
TEST(CTimeSliceTest, ConstructorsSetTheirDefaults) {
  const auto fixed = std::chrono::system_clock::now();
  platform::SetClockForTesting([fixed] { return fixed; });
  const CTimeSlice plain;
  const DateTime now = DateTime::Now();
  platform::SetClockForTesting({});
  EXPECT_EQ(plain.Every, 1u);
  EXPECT_EQ(plain.CheckTime, 0u);
  EXPECT_EQ(plain.EveryWhat, 127u);
  EXPECT_EQ(plain.StartTime, now);
  EXPECT_EQ(plain.EndTime, now);

  // Weekly windows keep only the time of day, on 30 December 1899.
  const CTimeSlice weekly(42, At(kWed, 9, 30, 15), DateTime(2031, 7, 4, 17, 0, 0));
  EXPECT_EQ(weekly.Every, 1u);
  EXPECT_EQ(weekly.CheckTime, 1u);
  EXPECT_EQ(weekly.EveryWhat, 42u);
  EXPECT_EQ(weekly.StartTime, DateTime(1899, 12, 30, 9, 30, 15));
  EXPECT_EQ(weekly.EndTime, DateTime(1899, 12, 30, 17, 0, 0));

  const CTimeSlice range(At(kMon, 8), At(kTue, 9));
  EXPECT_EQ(range.Every, 0u);
  EXPECT_EQ(range.CheckTime, 1u);
  EXPECT_EQ(range.EveryWhat, 0u);
  EXPECT_EQ(range.StartTime, At(kMon, 8));
  EXPECT_EQ(std::string(range.GetClassName()), "CTimeSlice");
}

// Describe overwrites Description and returns the new text; the "stale" value shows that it is
// rebuilt and not cached. Days with no named set are written Monday first as M, T, W, Th, F, S,
// Su, so 63 (Sunday to Friday) gives "MTWThFSu" and 1|16 gives "ThSu". Ranges use m/d/yy dates and
// hours without padding.
TEST(CTimeSliceTest, DescribeRebuildsTheDescription) {
  auto noWindow = [](uint32_t days) { return Weekly(days); };
  const struct {
    std::unique_ptr<CTimeSlice> slice;
    const char* expected;
  } rows[] = {
      {noWindow(127), "Every day"},
      {noWindow(62), "Every weekday"},
      {noWindow(65), "Every weekend"},
      {noWindow(42), "Every MWF"},
      {noWindow(126), "Every MTWThFS"},
      {noWindow(1 | 16), "Every ThSu"},
      {noWindow(63), "Every MTWThFSu"},
      {Window(CTimeSlice::kWeekdays, 9, 17), "Every weekday from 9:00:00 to 17:00:00"},
      {std::make_unique<CTimeSlice>(42, Clock(7, 5, 3), Clock(23, 59, 59)),
       "Every MWF from 7:05:03 to 23:59:59"},
      {Range(DateTime(2024, 1, 2, 8, 30, 0), DateTime(2024, 11, 24, 17, 0, 5)),
       "From 1/2/24 8:30:00 to 11/24/24 17:00:05"},
      {Range(DateTime::Null(), DateTime::Null()), "From  to "},
  };
  for (const auto& row : rows) {
    row.slice->Description = "stale";
    EXPECT_EQ(row.slice->Describe(), row.expected);
    EXPECT_EQ(row.slice->Description, row.expected);
  }
  // A time filter describes itself by its stored description.
  CTimeFilter filter("Office", "Office hours");
  EXPECT_EQ(filter.Describe(), "Office hours");
}

// The base component answers false to every query and describes itself by the text given as its
// second argument.
TEST(CFilterComponentTest, BaseQueriesAnswerFalse) {
  CFilterComponent component("Name", "Text");
  EXPECT_FALSE(component.ReservedQuery1("x"));
  EXPECT_FALSE(component.ReservedQuery2("x"));
  EXPECT_FALSE(component.IncludesUser("Name"));
  EXPECT_EQ(component.Describe(), "Text");
  EXPECT_EQ(std::string(component.GetClassName()), "CFilterComponent");
}

// A filter matches when some inclusion matches and no exclusion does, so a filter with no
// inclusions never matches, even if it has exclusions.
TEST(CTimeFilterTest, InclusionsMinusExclusions) {
  CTimeFilter empty;
  CTimeFilter everyDayButWeekend;
  everyDayButWeekend.AddInclusion(Weekly(CTimeSlice::kEveryDay));
  everyDayButWeekend.AddExclusion(Weekly(CTimeSlice::kWeekend));
  CTimeFilter onlyExclusions;
  onlyExclusions.AddExclusion(Weekly(CTimeSlice::kWeekend));
  CTimeFilter officeButWednesdayMorning;
  officeButWednesdayMorning.AddInclusion(Window(CTimeSlice::kWeekdays, 9, 17));
  // 1 << 3 is Wednesday; this removes 9:00–12:00 from Wednesday's office hours.
  officeButWednesdayMorning.AddExclusion(Window(1 << 3, 9, 12));

  for (int day = kMon; day <= kSun; ++day) {
    for (const int hour : {0, 10, 13, 23}) {
      const DateTime t = At(day, hour);
      SCOPED_TRACE(t.Format("%a %H:%M"));
      EXPECT_FALSE(empty.Matches(t));
      EXPECT_FALSE(onlyExclusions.Matches(t));
      EXPECT_EQ(everyDayButWeekend.Matches(t), day <= kFri);
      // Of the sampled hours only 10 and 13 fall in the 9–17 window. The Wednesday exclusion
      // covers 10 but not 13, which is why the test uses hour < 13.
      const bool office = day <= kFri && hour >= 9 && hour <= 16;
      EXPECT_EQ(officeButWednesdayMorning.Matches(t), office && !(day == kWed && hour < 13));
    }
  }
}

// Counts destroyed slices, to show who destroys them and how often.
struct CountedSlice : CTimeSlice {
  explicit CountedSlice(int* destroyed) : destroyed(destroyed) {}
  ~CountedSlice() override { ++*destroyed; }
  int* destroyed;
};

TEST(CTimeFilterTest, OwnsItsSlices) {
  int destroyed = 0;
  {
    CTimeFilter filter;
    CTimeSlice* a = filter.AddInclusion(std::make_unique<CountedSlice>(&destroyed));
    CTimeSlice* b = filter.AddExclusion(std::make_unique<CountedSlice>(&destroyed));
    filter.AddInclusion(std::make_unique<CountedSlice>(&destroyed));
    filter.AddExclusion(std::make_unique<CountedSlice>(&destroyed));
    // Adding the very same object again keeps one entry and one owner.
    EXPECT_EQ(filter.AddInclusion(std::unique_ptr<CTimeSlice>(a)), a);
    EXPECT_EQ(filter.Inclusions().GetCount(), 2u);
    // A null slice is not added, and null comes back.
    EXPECT_EQ(filter.AddInclusion(nullptr), nullptr);

    // Removing from the wrong list returns false and destroys nothing.
    EXPECT_FALSE(filter.RemoveExclusion(a));  // not in that list
    EXPECT_EQ(destroyed, 0);
    // A successful removal destroys the slice at once.
    EXPECT_TRUE(filter.RemoveInclusion(a));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(filter.RemoveExclusion(b));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(filter.Inclusions().GetCount(), 1u);
    EXPECT_EQ(filter.Exclusions().GetCount(), 1u);
  }
  // The two slices still in the lists are destroyed with the filter.
  EXPECT_EQ(destroyed, 4);
}

}  // namespace
