// The periodic schedulers of the extension manager's jobs: each run happens on a worker of the
// event loop's pool, once at the start and then once per period, never two at a time.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/periodic.h"
#include "base/time.h"

namespace norvak::extensions::scheduler {

using Scheduled = std::function<void(const base::Context&)>;

class PeriodicScheduler {
 public:
  // `name` is a literal: the worker carries it while a run goes on.
  PeriodicScheduler(const char* name, base::Duration frequency) : name_(name), frequency_(frequency) {}
  // Runs at once, then after each period, until ctx ends or the scheduler goes; a run that
  // takes longer than a period is followed by the next at once.
  void Start(const base::Context& ctx, Scheduled scheduled);

 private:
  const char* name_;
  base::Duration frequency_;
  base::Periodic timer_;
};

// The period an environment variable sets, else def. A value that does not parse, or that is
// zero or negative, keeps def with the line "failed to parse %q" naming the variable.
base::Duration PeriodFromEnv(const std::string& variable, base::Duration def);

}  // namespace norvak::extensions::scheduler
