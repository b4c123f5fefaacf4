#pragma once
// One allowed or refused part of time: either a weekly pattern (days of the
// week, optionally a time-of-day window) or a single date-time range. Both
// ends of a window are inclusive; a window never wraps past midnight.
//
// Threads: changed only by loading; matched from session threads without a
// lock.
#include <cstdint>
#include <string>

#include "access/CFilterComponent.h"
#include "platform/DateTime.h"

class CTimeSlice : public CFilterComponent {
 public:
  // Day bits of EveryWhat: bit 0 Sunday .. bit 6 Saturday.
  static constexpr uint32_t kEveryDay = 127;
  static constexpr uint32_t kWeekdays = 62;  // Monday to Friday
  static constexpr uint32_t kWeekend = 65;   // Saturday and Sunday

  // Every day, no window; both times the current local date and time.
  CTimeSlice();
  // Weekly on `days`, window from the time of day of `from` to that of `to`.
  CTimeSlice(uint32_t days, const platform::DateTime& from, const platform::DateTime& to);
  // The one range from `from` to `to`.
  CTimeSlice(const platform::DateTime& from, const platform::DateTime& to);

  const char* GetClassName() const override { return "CTimeSlice"; }
  void Serialize(CArchive& archive) override;
  // Rebuilds Description from the pattern and returns it.
  std::string Describe() override;
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;

  // Whether the moment lies in the slice. A moment that is not a valid
  // date-time matches no slice that looks at it.
  virtual bool Matches(const platform::DateTime& moment) const;

  uint32_t Every = 1;        // 1 weekly pattern, 0 one date-time range
  uint32_t CheckTime = 0;    // 1: test against StartTime .. EndTime
  uint32_t EveryWhat = kEveryDay;
  platform::DateTime StartTime;  // weekly: a time of day on 1899-12-30
  platform::DateTime EndTime;
};
