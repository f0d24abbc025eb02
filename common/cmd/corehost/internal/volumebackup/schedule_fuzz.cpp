// The schedule file as the scheduler's start reads it: every schedule that decodes reads back
// as itself, and its recurrence gives an expression the cron accepts or a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/cron.h"
#include "base/json.h"
#include "common/cmd/corehost/internal/volumebackup/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::volumebackup;
  auto all = DecodeSchedules(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!all.ok()) return 0;
  auto text = norvak::base::json::Marshal(*all);
  if (!text.ok()) abort();
  auto again = DecodeSchedules(*text);
  if (!again.ok() || *again != *all) abort();
  for (const auto& [_, s] : *all) {
    const auto& r = s.Recurrence;
    auto expr = GetCronExpression(r.Frequency, r.MonthDay, TimeText(r.Time), r.WeekDays);
    if (expr.ok() && !norvak::base::ParseCron(*expr).ok()) abort();
  }
  return 0;
}
