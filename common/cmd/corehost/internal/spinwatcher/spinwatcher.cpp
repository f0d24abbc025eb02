#include "common/cmd/corehost/internal/spinwatcher/spinwatcher.h"

#include <map>
#include <memory>
#include <optional>

#include "base/format.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::spinwatcher {
namespace {

using namespace std::chrono_literals;

constexpr double kThreshold = 90;
constexpr base::Duration kIdleInterval = 60s;
constexpr base::Duration kTrackingInterval = 10s;
constexpr base::Duration kLogInterval = 60s;
constexpr base::Duration kReportAfter = 300s;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("spinwatcher");
  return log;
}

struct hotProcess {
  std::string name, exe;
};

struct tracked {
  base::Time firstSeen;
  std::optional<base::Time> lastLog;
  bool reported = false;
  std::string name, exe;
};

}  // namespace

void sendProcessLeakReportToBugsnag(uint32_t pid, std::string name, std::string exe) {
  if (name.empty()) name = "unknown";
  if (exe.empty()) exe = "unknown";
  Log().Infof("process %d (name %s, exe %s) has been using high CPU for over 5 minutes: sending telemetry", pid, name,
              exe);
  bugsnag::FYI(base::Error::New(name + " process is spinning"),
               {{"process", {{"pid", bugsnag::Any(pid)}, {"name", bugsnag::Any(name)}, {"exe", bugsnag::Any(exe)}}}});
}

std::function<base::Duration()> NewTicker() {
  Log().Info("monitoring Norvak processes for high CPU usage");
  return detail::ticker({
      [](const processes::ProcessVisitor& visit) { return processes::ListNorvakProcesses(visit); },
      [] { return base::Now(); },
      nullptr,
      sendProcessLeakReportToBugsnag,
  });
}

namespace detail {

std::function<base::Duration()> ticker(Hooks hooks) {
  auto watched = std::make_shared<std::map<uint32_t, tracked>>();
  return [hooks = std::move(hooks), watched]() -> base::Duration {
    std::map<uint32_t, hotProcess> hot;
    base::Error err = hooks.list([&hot](uint32_t pid, uint32_t, const std::string& name, const std::string& exe,
                                        const std::string&, double cpu) -> base::Error {
      if (cpu > kThreshold) hot[pid] = {name, exe};
      return {};
    });
    if (err) Log().Warnf("listing norvak processes: %v", err);

    const base::Time now = hooks.now();
    for (const auto& [pid, p] : hot) {
      if (!watched->count(pid)) (*watched)[pid] = tracked{now, std::nullopt, false, p.name, p.exe};
    }
    for (auto it = watched->begin(); it != watched->end();) {
      it = hot.count(it->first) ? std::next(it) : watched->erase(it);
    }
    for (auto& [pid, t] : *watched) {
      if (t.reported) continue;
      if (!t.lastLog || now - *t.lastLog > kLogInterval) {
        Log().Infof("process %d has been using high CPU for %v", pid, base::FormatDuration(now - t.firstSeen));
        t.lastLog = now;
      }
      if (now - t.firstSeen > kReportAfter) {
        hooks.report(pid, t.name, t.exe);
        t.reported = true;
      }
    }
    return watched->empty() ? kIdleInterval : kTrackingInterval;
  };
}

void run(const base::Context& ctx, Hooks hooks) {
  Log().Info("monitoring Norvak processes for high CPU usage");
  auto wait = hooks.wait;
  auto look = ticker(std::move(hooks));
  for (base::Duration pause = kFirstPause; wait(ctx, pause);) pause = look();
}

}  // namespace detail
}  // namespace norvak::corehost::spinwatcher
