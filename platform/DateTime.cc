/*
 * Converts between calendar fields and the day-count double through two integer day-number helpers
 * anchored at 30 December 1899. Values before the anchor are stored with the time of day pushed
 * away from zero; Linear() undoes that for ordering and Split() for reading fields back, and every
 * getter and Format go through Split().
 */
#include "platform/DateTime.h"

#include <cmath>
#include <ctime>

#include "platform/Clock.h"

namespace platform {
namespace {

// Years outside this range make the field constructor give an invalid value, and Split() refuses
// them.
constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;
constexpr long long kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (exact for any year).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Floor division into 400-year blocks, so negative years round down rather than toward zero.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil: a day number counted from 1970-01-01 back to year, month and day.
void CivilFromDays(long long z, int* y, int* m, int* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Day number of the anchor; subtracting it turns the helpers' 1970-based day numbers into this
// type's day counts.
const long long kEpochDays = DaysFromCivil(1899, 12, 30);

// Largest magnitude the years 100..9999 can produce, with a day of slack.
const double kMaxDays = static_cast<double>(DaysFromCivil(kMaxYear + 1, 1, 1) - kEpochDays) + 1;
// Split() refuses values outside these bounds before converting anything.
const double kMinDays = static_cast<double>(DaysFromCivil(kMinYear, 1, 1) - kEpochDays) - 1;

}  // namespace

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    m_status = kInvalid;
    return;
  }
  // e.g. 29 December 1899 06:00 gives days -1 and fraction 0.25, stored as -1.25; on the anchor
  // day itself days is 0 and the fraction is added.
  const double days = static_cast<double>(DaysFromCivil(year, month, day) - kEpochDays);
  const double fraction = static_cast<double>(hour * 3600 + minute * 60 + second) / kSecondsPerDay;
  // Before the epoch the time of day still counts forward from midnight, so it
  // moves the value away from zero.
  m_value = days >= 0 ? days + fraction : days - fraction;
}

// Goes through the local-time conversion, so the result depends on the process's time zone.
DateTime::DateTime(std::chrono::system_clock::time_point when) {
  const std::tm t = LocalTime(when);
  *this = DateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                   // A leap second reads as the last second of its minute.
                   t.tm_sec > 59 ? 59 : t.tm_sec);
}

DateTime DateTime::Now() { return DateTime(platform::Now()); }

// Example: -1.25 has day -1 and gives -1 + 0.25 = -0.75, which sorts after 29 December 00:00 (-1)
// and before the anchor (0).
double DateTime::Linear() const {
  const double day = std::trunc(m_value);
  return day + std::fabs(m_value - day);
}

bool DateTime::Split(Fields* out) const {
  // The negated comparison also rejects NaN, for which every comparison is false.
  if (m_status != kValid || !(m_value >= kMinDays && m_value <= kMaxDays)) return false;
  const double wholeDays = std::trunc(m_value);
  // Seconds on a monotonic line, rounded to the nearest second so that values
  // like 0.375 - epsilon still read as 09:00:00; rounding may carry into the
  // next day.
  const long long seconds = static_cast<long long>(wholeDays) * kSecondsPerDay +
                            std::llround(std::fabs(m_value - wholeDays) * kSecondsPerDay);
  // Division truncates toward zero, so a negative count leaves a negative remainder that is moved
  // into the previous day: -1.25 gives -86400 + 21600 = -64800 seconds, day 0 remainder -64800,
  // adjusted to day -1 at 21600 s, 06:00.
  long long days = seconds / kSecondsPerDay;
  long long secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  CivilFromDays(days + kEpochDays, &out->year, &out->month, &out->day);
  out->hour = static_cast<int>(secondOfDay / 3600);
  out->minute = static_cast<int>(secondOfDay / 60 % 60);
  out->second = static_cast<int>(secondOfDay % 60);
  // 30 December 1899 was a Saturday (7).
  long long weekday = (days + 6) % 7;
  // Day 0 gives (0 + 6) % 7 = 6, hence 7 (Saturday); day -1 gives 5, hence 6 (Friday).
  if (weekday < 0) weekday += 7;
  out->dayOfWeek = static_cast<int>(weekday) + 1;
  // The day of slack in the bounds can yield a year just outside the range, which is refused here.
  return out->year >= kMinYear && out->year <= kMaxYear;
}

// Each getter splits the whole value again, so reading several fields costs one Split per field.
int DateTime::GetYear() const {
  Fields f;
  return Split(&f) ? f.year : -1;
}
int DateTime::GetMonth() const {
  Fields f;
  return Split(&f) ? f.month : -1;
}
int DateTime::GetDay() const {
  Fields f;
  return Split(&f) ? f.day : -1;
}
int DateTime::GetHour() const {
  Fields f;
  return Split(&f) ? f.hour : -1;
}
int DateTime::GetMinute() const {
  Fields f;
  return Split(&f) ? f.minute : -1;
}
int DateTime::GetSecond() const {
  Fields f;
  return Split(&f) ? f.second : -1;
}
int DateTime::GetDayOfWeek() const {
  Fields f;
  return Split(&f) ? f.dayOfWeek : -1;
}

std::string DateTime::Format(const char* strftimeFormat) const {
  Fields f;
  // A null format is treated like an unreadable value: empty text.
  if (strftimeFormat == nullptr || !Split(&f)) return {};
  std::tm t{};
  t.tm_year = f.year - 1900;
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  t.tm_wday = f.dayOfWeek - 1;
  // Zero-based day of the year, as strftime expects for %j.
  t.tm_yday = static_cast<int>(DaysFromCivil(f.year, static_cast<unsigned>(f.month),
                                             static_cast<unsigned>(f.day)) -
                               DaysFromCivil(f.year, 1, 1));
  // Daylight saving is left unknown; the fields are shown as stored.
  t.tm_isdst = -1;
  char buffer[256];
  // strftime returns 0 when the output would not fit in 256 bytes, and the result is then empty
  // text.
  const size_t n = std::strftime(buffer, sizeof buffer, strftimeFormat, &t);
  return std::string(buffer, n);
}

}  // namespace platform
