/*
 * Checks a date-time held as a day count: calendar fields to value and back, rejection of
 * out-of-range fields, ordering by the moment named, strftime-style formatting and Now() read from
 * the test clock in local time. Invalid values give -1 from field getters and an empty string from
 * Format, and a null value formats empty too.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/Clock.h"

using platform::DateTime;

namespace {

// Each row gives the fields, the day count they must produce and the weekday expected from that
// count.
struct DateCase {
  int year, month, day, hour, minute, second;
  double value;    // expected day count
  int dayOfWeek;   // 1 Sunday .. 7 Saturday
};

// Known day counts, across leap and non-leap century years and both sides of
// the 1899-12-30 origin (where the fraction still runs forward).
const DateCase kDates[] = {
    {1899, 12, 30, 0, 0, 0, 0.0, 7},
    {1899, 12, 30, 12, 0, 0, 0.5, 7},
    {1899, 12, 31, 0, 0, 0, 1.0, 1},
    {1900, 1, 1, 18, 0, 0, 2.75, 2},
    {1900, 2, 28, 0, 0, 0, 60.0, 4},
    {1900, 3, 1, 0, 0, 0, 61.0, 5},  // 1900 is not a leap year
    {2000, 1, 1, 6, 0, 0, 36526.25, 7},
    {2000, 2, 29, 0, 0, 0, 36585.0, 3},  // 2000 is
    {2024, 2, 29, 9, 0, 0, 45351.375, 5},
    {2100, 3, 1, 0, 0, 0, 73110.0, 2},
    {1899, 12, 29, 6, 0, 0, -1.25, 6},
    {1899, 12, 29, 18, 0, 0, -1.75, 6},
    {1800, 1, 1, 0, 0, 0, -36522.0, 4},
    {1600, 2, 29, 0, 0, 0, -109512.0, 3},
    {100, 1, 1, 0, 0, 0, -657434.0, 6},
    {9999, 12, 31, 0, 0, 0, 2958465.0, 6},
};

TEST(DateTimeTest, FieldsAndDayCountsRoundTrip) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour);
    const DateTime built(c.year, c.month, c.day, c.hour, c.minute, c.second);
    // ASSERT leaves the whole test at the first invalid row, since the checks after it would
    // compare against a value never built.
    ASSERT_TRUE(built.IsValid());
    EXPECT_DOUBLE_EQ(built.GetValue(), c.value);
    const DateTime fromValue(c.value);
    EXPECT_EQ(fromValue.GetYear(), c.year);
    EXPECT_EQ(fromValue.GetMonth(), c.month);
    EXPECT_EQ(fromValue.GetDay(), c.day);
    EXPECT_EQ(fromValue.GetHour(), c.hour);
    EXPECT_EQ(fromValue.GetMinute(), c.minute);
    EXPECT_EQ(fromValue.GetSecond(), c.second);
    EXPECT_EQ(fromValue.GetDayOfWeek(), c.dayOfWeek);
  }
}

TEST(DateTimeTest, EverySecondOfADayRoundTrips) {
  for (const int year : {1899, 2024}) {
    // A 7-second step shares no factor with 60, so every hour, minute and second value is visited;
    // the last sample, 86394, sits six seconds before midnight and must still read back on day 29,
    // for negative (1899) and positive (2024) counts alike.
    for (int s = 0; s < 86400; s += 7) {
      const DateTime t(year, 12, 29, s / 3600, s / 60 % 60, s % 60);
      ASSERT_EQ(t.GetHour() * 3600 + t.GetMinute() * 60 + t.GetSecond(), s) << year;
      ASSERT_EQ(t.GetDay(), 29);
    }
  }
}

TEST(DateTimeTest, OutOfRangeFieldsMakeAnInvalidValue) {
  const int bad[][6] = {{2023, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0}, {2024, 13, 1, 0, 0, 0},
                        {2024, 4, 31, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0},
                        {2024, 1, 1, 0, 0, 60}, {99, 12, 31, 0, 0, 0},  {10000, 1, 1, 0, 0, 0}};
  for (const auto& b : bad) {
    const DateTime t(b[0], b[1], b[2], b[3], b[4], b[5]);
    // The rows cover February 29 in a plain and in a century year, month 13, April 31, hour 24,
    // minute 60, second 60, and the years 99 and 10000 just outside the range.
    EXPECT_EQ(t.GetStatus(), DateTime::kInvalid) << b[0] << "-" << b[1] << "-" << b[2];
    EXPECT_EQ(t.GetYear(), -1);
    EXPECT_EQ(t.Format("%Y"), "");
  }
  // A billion days lies far past year 9999, so that count is invalid too.
  EXPECT_EQ(DateTime(1e9).GetYear(), -1);
}

TEST(DateTimeTest, ComparisonIsChronologicalAcrossTheOrigin) {
  // -1.25 (29 Dec 06:00) is later than -1.0 (29 Dec 00:00) though smaller.
  const DateTime order[] = {DateTime(-2.5), DateTime(-1.0), DateTime(-1.25), DateTime(-1.75),
                            DateTime(0.0),  DateTime(0.25), DateTime(1.0)};
  // Each neighbouring pair is checked with both < and >, so neither operator may simply compare
  // the raw numbers.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_LT(order[i], order[i + 1]) << i;
    EXPECT_GT(order[i + 1], order[i]) << i;
  }
  EXPECT_EQ(DateTime(2024, 1, 1, 9, 0, 0), DateTime(2024, 1, 1, 9, 0, 0));
  EXPECT_LE(DateTime(2024, 1, 1, 9, 0, 0), DateTime(2024, 1, 1, 9, 0, 0));
}

TEST(DateTimeTest, FormatUsesStrftimeAndNullIsEmpty) {
  const DateTime t(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S %a"), "2024-03-05 07:08:09 Tue");
  // The '-' flag that drops padding is a GNU extension to strftime.
  EXPECT_EQ(t.Format("%-m/%-d/%y %-H:%M:%S"), "3/5/24 7:08:09");
  EXPECT_EQ(DateTime(-1.25).Format("%Y-%m-%d %H:%M"), "1899-12-29 06:00");
  EXPECT_EQ(DateTime::Null().Format("%c"), "");
  EXPECT_EQ(DateTime::Null().GetStatus(), DateTime::kNull);
}

TEST(DateTimeTest, NowFollowsTheTestClockInLocalTime) {
  // A fixed zone so that the expected local fields do not depend on the host.
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  std::tm utc{};
  utc.tm_year = 2024 - 1900;
  // Months count from 0 in std::tm, so 11 is the twelfth; 23:30:15 UTC on a year's last day is
  // 01:30:15 on the next year's first day two hours east.
  utc.tm_mon = 11;
  utc.tm_mday = 31;
  utc.tm_hour = 23;
  utc.tm_min = 30;
  utc.tm_sec = 15;
  const auto moment = std::chrono::system_clock::from_time_t(timegm(&utc));
  platform::SetClockForTesting([moment] { return moment; });
  const DateTime now = DateTime::Now();
  // Clock and zone are put back before the check so that later tests see the host's own.
  platform::SetClockForTesting({});
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(now, DateTime(2025, 1, 1, 1, 30, 15));
}

}  // namespace
