#pragma once
// The date-time value of configuration objects and the archive: a double
// counting days since midnight of 30 December 1899, whose fraction is the time
// of day, plus a status. Before 30 December 1899 the integer part counts days
// backwards while the fraction is still the (positive) time of day, so -1.25 is
// 29 December 1899 06:00. Whole seconds only. A plain value type: copy freely;
// no operation touches shared state except Now(), which reads the clock.
#include <chrono>
#include <compare>
#include <string>

namespace platform {

class DateTime {
 public:
  enum Status { kValid = 0, kInvalid = 1, kNull = 2 };

  // 0.0, valid: midnight of 30 December 1899.
  DateTime() = default;
  // A raw day count, taken as valid.
  explicit DateTime(double days) : m_value(days) {}
  // Invalid when a field is out of range (years 100 to 9999, real calendar
  // days, 0-23 / 0-59 / 0-59).
  DateTime(int year, int month, int day, int hour, int minute, int second);
  // The local date and time of a moment, to the second.
  explicit DateTime(std::chrono::system_clock::time_point when);

  // The current local date and time (follows SetClockForTesting).
  static DateTime Now();
  static DateTime Null() { return DateTime(0.0, kNull); }
  // A raw day count with the given status (the archive's form).
  static DateTime FromParts(double days, Status status) { return DateTime(days, status); }
  static DateTime Invalid() { return DateTime(0.0, kInvalid); }

  double GetValue() const { return m_value; }
  Status GetStatus() const { return m_status; }
  bool IsValid() const { return m_status == kValid; }

  // Calendar fields of a valid value; -1 for a null or invalid one, or a value
  // outside the years 100 to 9999.
  int GetYear() const;
  int GetMonth() const;      // 1-12
  int GetDay() const;        // 1-31
  int GetHour() const;       // 0-23
  int GetMinute() const;     // 0-59
  int GetSecond() const;     // 0-59
  int GetDayOfWeek() const;  // 1 Sunday .. 7 Saturday

  // strftime over the broken-down value; empty text for a null or invalid value.
  std::string Format(const char* strftimeFormat) const;

  // Chronological order of the values (status not considered). Raw doubles do
  // not order dates before 1899-12-30 correctly, hence the custom comparison.
  friend std::partial_ordering operator<=>(const DateTime& a, const DateTime& b) {
    return a.Linear() <=> b.Linear();
  }
  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.m_status == b.m_status && a.Linear() == b.Linear();
  }

 private:
  DateTime(double days, Status status) : m_value(days), m_status(status) {}
  // Days as a monotonic line (the fraction always adds to the day).
  double Linear() const;
  struct Fields {
    int year, month, day, hour, minute, second, dayOfWeek;
  };
  // Broken-down fields; false when the value is not a valid in-range date.
  bool Split(Fields* out) const;

  double m_value = 0.0;
  Status m_status = kValid;
};

}  // namespace platform
