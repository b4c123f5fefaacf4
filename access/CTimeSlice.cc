/*
 * Describes one slice of time and tests moments against it. A weekly slice checks a day bit and
 * then, with CheckTime, compares the moment's time of day against a window pinned to one fixed
 * date. A range slice compares the full date-time instead. The weekly constructor and Matches both
 * pass times through TimeOfDay, so the window and the moment are always compared on the same day.
 * The fields go to the settings store as numbers and reals and into archives in one fixed order.
 */
#include "access/CTimeSlice.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

namespace {

// The time and date-and-time forms that descriptions have always used ("H:mm:ss"
// and "M/d/yy H:mm:ss"). glibc's C locale gives "%X" as "09:00:00" and "%c" as
// "Mon Jan  1 09:00:00 2024", so the forms are spelt out.
constexpr const char* kTimeForm = "%-H:%M:%S";
constexpr const char* kDateTimeForm = "%-m/%-d/%y %-H:%M:%S";

// A time of day on 30 December 1899, the day weekly windows live on.
platform::DateTime TimeOfDay(const platform::DateTime& t) {
  // Dropping the date lets a weekly window compare by time alone: 9:30 on any Tuesday becomes 9:30
  // on that fixed day.
  return platform::DateTime(1899, 12, 30, t.GetHour(), t.GetMinute(), t.GetSecond());
}

}  // namespace

// EndTime copies StartTime; this works because StartTime is declared first and is therefore set
// first.
CTimeSlice::CTimeSlice() : StartTime(platform::DateTime::Now()), EndTime(StartTime) {}

CTimeSlice::CTimeSlice(uint32_t days, const platform::DateTime& from, const platform::DateTime& to)
    : Every(1), CheckTime(1), EveryWhat(days), StartTime(TimeOfDay(from)), EndTime(TimeOfDay(to)) {}

CTimeSlice::CTimeSlice(const platform::DateTime& from, const platform::DateTime& to)
    : Every(0), CheckTime(1), EveryWhat(0), StartTime(from), EndTime(to) {}

void CTimeSlice::Serialize(CArchive& archive) {
  CFilterComponent::Serialize(archive);
  // Loading reads the fields in this same order, so a change here breaks archives that were
  // already written.
  archive.Transfer(Every);
  archive.Transfer(CheckTime);
  archive.Transfer(EveryWhat);
  archive.Transfer(StartTime);
  archive.Transfer(EndTime);
}

bool CTimeSlice::Matches(const platform::DateTime& moment) const {
  platform::DateTime value = moment;
  if (Every != 0) {
    const int day = moment.GetDayOfWeek();
    // The day number counts from 1 and maps to bit day-1. Day 2 tests bit 1, Monday, so kWeekdays
    // (62, bits 1 to 5) lets it through. A number below 1 matches nothing.
    if (day < 1 || (EveryWhat & (1u << (day - 1))) == 0) return false;
    value = TimeOfDay(moment);
  } else if (CheckTime != 0 && !moment.IsValid()) {
    return false;
  }
  // Both ends count: with a window of 9:00:00 to 17:00:00, 17:00:00 matches and 17:00:01 does not.
  // Without CheckTime, every moment that gets this far matches.
  if (CheckTime != 0 && (value > EndTime || value < StartTime)) return false;
  return true;
}

std::string CTimeSlice::Describe() {
  std::string text;
  if (Every != 0) {
    text = "Every ";
    if (EveryWhat == kEveryDay) {
      text += "day";
    } else if (EveryWhat == kWeekdays) {
      text += "weekday";
    } else if (EveryWhat == kWeekend) {
      text += "weekend";
    } else {
      // Monday first, Sunday last.
      static constexpr struct {
        uint32_t bit;
        const char* letters;
      } kDays[] = {{1, "M"}, {2, "T"}, {3, "W"}, {4, "Th"}, {5, "F"}, {6, "S"}, {0, "Su"}};
      for (const auto& d : kDays) {
        // For example EveryWhat 10 has bits 1 and 3 set and gives "MW", which describes as "Every
        // MW from 9:00:00 to 17:00:00" when a window is set.
        if (EveryWhat & (1u << d.bit)) text += d.letters;
      }
    }
    if (CheckTime != 0) {
      text += " from " + StartTime.Format(kTimeForm) + " to " + EndTime.Format(kTimeForm);
    }
  } else {
    text = "From " + StartTime.Format(kDateTimeForm) + " to " + EndTime.Format(kDateTimeForm);
  }
  Description = text;
  return Description;
}

void CTimeSlice::SaveSettings(const std::string& section) {
  CFilterComponent::SaveSettings(section);
  WriteNumber(section, "Every", Every);
  WriteNumber(section, "CheckTime", CheckTime);
  WriteNumber(section, "EveryWhat", EveryWhat);
  WriteReal(section, "StartTime", StartTime.GetValue());
  WriteReal(section, "EndTime", EndTime.GetValue());
}

void CTimeSlice::LoadSettings(const std::string& section) {
  CFilterComponent::LoadSettings(section);
  // When the values are missing, the result is a weekly every-day slice with no window, whatever
  // the times read.
  Every = ReadNumber(section, "Every", 1);
  CheckTime = ReadNumber(section, "CheckTime", 0);
  EveryWhat = ReadNumber(section, "EveryWhat", kEveryDay);
  StartTime = platform::DateTime(ReadReal(section, "StartTime", 0.0));
  EndTime = platform::DateTime(ReadReal(section, "EndTime", 0.0));
}
