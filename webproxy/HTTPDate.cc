/*
 * Converts between HTTP date text and time_t. ParseHTTPDate uses the fourth character to choose
 * one of three layouts, reads the fields at fixed offsets or with sscanf, range-checks them and
 * lets mktime read them as local time. The two formatters fill one English template, one from the
 * UTC breakdown and one from the local breakdown.
 */
#include "webproxy/HTTPDate.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// 1 to 12, 0 when none matches.
int MonthNumber(const std::string& text) {
  // Lower-casing the input lets "NOV", "Nov" and "nov" all match the lower-case table.
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 12; ++i) {
    if (lower == kMonths[i]) return i + 1;
  }
  return 0;
}

// The number in text[start, start+length): leading spaces, then digits only.
// -1 when the field is missing or holds anything else.
int Field(const std::string& text, size_t start, size_t length) {
  // A date cut short leaves a field missing, so the range check later rejects it instead of
  // reading past the end.
  if (start + length > text.size()) return -1;
  size_t i = start;
  const size_t end = start + length;
  while (i < end && text[i] == ' ') ++i;
  if (i == end) return -1;
  int value = 0;
  for (; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string Sub(const std::string& text, size_t start, size_t length) {
  // substr clamps the length itself, so only a start past the end needs guarding; the empty result
  // then matches no month.
  return start < text.size() ? text.substr(start, length) : std::string();
}

}  // namespace

bool ParseHTTPDate(const std::string& text, std::time_t* time) {
  if (text.size() < 4) return false;
  int year = -1, month = 0, day = -1, hour = -1, minute = -1, second = -1;
  if (text[3] == ' ') {
    month = MonthNumber(Sub(text, 4, 3));
    // "Sun Nov  6 08:49:37 1994": month at 4, day at 8, time at 11, 14 and 17, year at 20.
    day = Field(text, 8, 2);
    hour = Field(text, 11, 2);
    minute = Field(text, 14, 2);
    second = Field(text, 17, 2);
    year = Field(text, 20, 4);
  } else if (text[3] == ',') {
    // "Sun, 06 Nov 1994 08:49:37 GMT": day at 5, month at 8, year at 12, time at 17, 20 and 23.
    day = Field(text, 5, 2);
    month = MonthNumber(Sub(text, 8, 3));
    hour = Field(text, 17, 2);
    minute = Field(text, 20, 2);
    second = Field(text, 23, 2);
    year = Field(text, 12, 4);
  } else {
    unsigned d = 0, y = 0, h = 0, mi = 0, s = 0;
    char monthText[4] = {};
    // "%*[^ ]" skips the weekday word, and "%3[^-]" takes at most three month letters, which fit
    // in monthText with its terminator.
    if (std::sscanf(text.c_str(), "%*[^ ] %u-%3[^-]-%u %u:%u:%u ", &d, monthText, &y, &h, &mi, &s) != 6) return false;
    // The bounds are checked while the values are still unsigned, so the casts below cannot
    // overflow.
    if (y > 10000 || d > 100 || h > 100 || mi > 100 || s > 100) return false;
    day = static_cast<int>(d);
    month = MonthNumber(monthText);
    // Two-digit years pivot at 50: 94 gives 1994 and 07 gives 2007.
    year = static_cast<int>(y) + (y < 50 ? 2000 : 1900);
    hour = static_cast<int>(h);
    minute = static_cast<int>(mi);
    second = static_cast<int>(s);
  }
  if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies to that local date.
  fields.tm_isdst = -1;
  const std::time_t value = std::mktime(&fields);
  if (value == static_cast<std::time_t>(-1)) return false;
  *time = value;
  return true;
}

namespace {

std::string FormatFields(const std::tm& fields) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Day and month names in English whatever the process's locale.
  char text[64];
  // The % 7 and % 12 keep both name lookups inside their tables.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[fields.tm_wday % 7], fields.tm_mday,
                kMonthNames[fields.tm_mon % 12], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

}  // namespace

std::string FormatHTTPDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  return FormatFields(utc);
}

std::string FormatLocalHTTPDate(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return FormatFields(local);
}
