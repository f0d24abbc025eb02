#include "common/pkg/extensions/scheduler/scheduler.h"

#include "common/pkg/logger/logger.h"
#include "platform/env.h"

namespace norvak::extensions::scheduler {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

}  // namespace

void PeriodicScheduler::Start(const base::Context& ctx, Scheduled scheduled) {
  auto exited = std::make_shared<std::atomic<bool>>(false);
  const base::Duration period = frequency_;
  // Once the context has ended the timer stays idle until its owner lets it go.
  constexpr base::Duration kIdle = std::chrono::hours(24 * 365);
  timer_ = base::Periodic(name_, base::Duration::zero(), [ctx, scheduled = std::move(scheduled), exited, period] {
    if (ctx.IsDone()) {
      if (!exited->exchange(true)) log().Infof("task updating the extensions in the marketplace exits");
      return kIdle;
    }
    scheduled(ctx);
    return period;
  });
}

base::Duration PeriodFromEnv(const std::string& variable, base::Duration def) {
  const std::string value = platform::LookupEnv(variable).value_or("");
  if (value.empty()) return def;
  auto d = base::ParseDuration(value);
  // A scheduler needs a period greater than zero.
  if (!d.ok() || d->count() <= 0) {
    log().Infof("failed to parse %q", variable);
    return def;
  }
  return *d;
}

}  // namespace norvak::extensions::scheduler
