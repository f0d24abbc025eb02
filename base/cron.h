// Standard five-field cron expressions (minute, hour, day of month, month, day of week) and
// the next time one fires in the local time zone.
#pragma once

#include <bitset>
#include <ctime>
#include <string_view>

#include "base/result.h"

namespace norvak::base {

struct CronSchedule {
  std::bitset<60> Minute;
  std::bitset<24> Hour;
  std::bitset<32> Dom;
  std::bitset<13> Month;
  std::bitset<7> Dow;
  // A day field given as "*": the days then follow the other field alone.
  bool DomStar = false, DowStar = false;

  // The first whole minute after t at which the schedule fires, in local time; 0 when none
  // comes within five years.
  time_t Next(time_t t) const;
};

// Numbers, ranges ("1-5"), steps ("*/15", "1-30/2"), lists ("1,3,5") and the English
// three-letter names of months and days; "7" is no day of the week.
Result<CronSchedule> ParseCron(std::string_view spec);

}  // namespace norvak::base
