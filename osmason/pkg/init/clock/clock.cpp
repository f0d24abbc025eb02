#include "osmason/pkg/init/clock/clock.h"

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::clock {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("time"));
  return *log;
}

}  // namespace

base::Error Run(const base::Context& ctx, const Loop& loop) {
  bool first = true;
  while (true) {
    auto t0 = base::Now();
    auto host = loop.hostTime(ctx);
    // The first fetch goes out at once, beside the VM's other first questions to the backend,
    // and the readiness it gives waits for nothing else. One that went out before the backend
    // was reachable is asked again once it is, instead of ending the task, and the VM's
    // services with it.
    if (!host && first && loop.backendReady) {
      if (!loop.backendReady(ctx)) return {};
      t0 = base::Now();
      host = loop.hostTime(ctx);
    }
    if (!host) {
      if (ctx.IsDone()) return {};
      return base::Errorf("backend time: %w", host.error());
    }
    auto rtt = base::Now() - t0;
    auto t1 = base::Now();
    // Whole microseconds: what settimeofday takes.
    auto micros = base::UnixNano(*host) / 1000 * 1000;
    auto err = loop.kernel->SetTime(base::FromUnixNano(micros));
    bool refused = err && base::Is(err, platform::kernel::ErrRefused);
    if (err && !refused) return base::Errorf("settimeofday: %w", err);
    if (first) {
      first = false;
      if (loop.ready) loop.ready();
      const char* line = refused ? "clock left unset: time delta %s, rtt %s" : "set time delta %s, rtt %s";
      Log().Infof(line, base::FormatDuration(t1 - *host), base::FormatDuration(rtt));
    }
    if (refused) return {};
    if (ctx.WaitFor(loop.interval)) return {};
  }
}

}  // namespace norvak::osmason::init::clock
