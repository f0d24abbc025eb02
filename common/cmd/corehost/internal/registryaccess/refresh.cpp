/*
 * Decides when the policy is downloaded next and runs that download from an event loop timer. Each
 * outcome goes from refresh to one handler of the state machine, which sets its flags and calls
 * schedule; schedule stores the next time in memory and on disk, and armLocked turns it into a
 * timer. When the timer fires, the download runs and the timer is armed again unless the refresher
 * was stopped meanwhile. ops_ is taken before m_: the first keeps Start, Stop and Now apart, the
 * second guards running_ and timer_ and is not held during a download.
 */
#include "common/cmd/corehost/internal/registryaccess/refresh.h"

#include <ctime>

#include "base/format.h"
#include "base/json.h"
#include "base/rand.h"
#include "common/pkg/accessmanagement/accessmanagement.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::registryaccess {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("registryaccess");
  return log;
}

// An unset time counts as the clock's epoch, long past: without a saved Next a refresh is due at
// once, and without a grace end IsValid is false.
base::Time At(const base::timefield::Time& t) { return t.t ? *t.t : base::Time{}; }

std::string Date(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y", &tm);
  return buf;
}

}  // namespace

// Takes up the schedule of an earlier run. A file that can't be read is passed over silently, as
// on a first run; one that can't be parsed is logged, and construction goes on.
stateMachine::stateMachine(Times times, std::string path) : ts(std::move(times)), statePath(std::move(path)) {
  spread = [](base::Duration d) {
    // The check keeps the modulo from dividing by zero. The result is at least 0 and below d.
    return d.count() <= 0 ? base::Duration{} : base::Duration(base::RandomInt63() % d.count());
  };
  auto data = jsonutil::ReadBytes(statePath);
  if (!data.ok()) return;
  if (auto err = base::json::Unmarshal(*data, state)) {
    Log().Warnf("Unable to unmarshal state from %s: %+v", statePath, err);
  }
}

std::unique_ptr<StateMachine> NewStateMachine(Times ts, const std::string& statePath) {
  return std::make_unique<stateMachine>(std::move(ts), statePath);
}

bool stateMachine::IsValid() { return base::Now() < At(ts.RefreshGracePeriodEnds); }

base::Duration stateMachine::UntilRefreshNeeded(base::Time now) {
  auto next = At(state.Next);
  return now > next ? base::Duration{} : next - now;
}

// Sets Next to now plus d plus a random part below d, so 1 h gives a wait from 1 h to just under 2
// h. A zero or negative d, as from a RefreshAfter already past, is replaced by the default refresh
// time; otherwise the timer would fire again and again without a pause. A failed write is only
// logged: Next still holds in memory but is lost on a restart.
void stateMachine::schedule(base::Time now, base::Duration d) {
  if (d <= base::Duration{}) d = At(registryaccesstypes::DefaultTimes(now).RefreshAfter) - now;
  state.Next.t = now + d + spread(d);
  if (auto err = jsonutil::WriteFile(statePath, state, 0644)) {
    Log().Warnf("Unable to save subscriptionTracker state to %s: %+v", statePath, err);
  }
  Log().Info(String(now));
}

void stateMachine::onSuccessfulDownload(base::Time now, const Times& times) {
  state.Offline = state.LoggedOut = false;
  state.Last.t = now;
  state.LastHubDownRetryInterval = {};
  // Must come before schedule, which needs the RefreshAfter of the new policy.
  ts = times;
  schedule(now, At(ts.RefreshAfter) - now);
}

// Leaves LastHubDownRetryInterval alone, so a network outage doesn't reset a back-off in progress.
void stateMachine::onFailedInternetDown(base::Time now) {
  state.Offline = true;
  schedule(now, ts.RefreshGracePeriodInterval);
}

void stateMachine::onFailedHubDown(base::Time now) {
  state.Offline = true;
  auto i = ts.RefreshGracePeriodInterval;
  // With a 1 h interval and nothing stored, the waits are 1, 2, 4, 8 and 16 h; the next doubling
  // gives 32 h and is cut to 24 h. The cut value is stored, so it stays at 24 h until a success
  // clears it.
  base::Duration b = state.LastHubDownRetryInterval < i ? i : 2 * state.LastHubDownRetryInterval;
  b = std::min<base::Duration>(b, std::chrono::hours(24));
  state.LastHubDownRetryInterval = b;
  schedule(now, b);
}

void stateMachine::onFailedLoggedOut(base::Time now) {
  state.LoggedOut = true;
  schedule(now, ts.RefreshGracePeriodInterval);
}

// The order matters: being offline is not mentioned while the policy is still fresh, and once it
// is stale it hides the grace period texts.
std::string stateMachine::String(base::Time now) {
  if (now < At(ts.RefreshAfter)) return "Vetgate policy refresh is due on " + Date(At(ts.RefreshAfter));
  if (state.Offline) return "Norvak Desktop cannot contact Norvak Hub to download the latest configuration.";
  if (now < At(ts.RefreshGracePeriodEnds)) {
    return "Vetgate configuration is out-of-date and must be refreshed before the grace period ends on " +
           Date(At(ts.RefreshGracePeriodEnds));
  }
  return "Vetgate configuration is out-of-date and the grace period has been exceeded. Please reconnect to the "
         "Internet and refresh.";
}

refresher::refresher(std::unique_ptr<StateMachine> sm, std::shared_ptr<Downloader> d)
    : stateMachine_(std::move(sm)), downloader_(std::move(d)) {
  restrictionEnabled = [] {
    auto p = paths::ProgramData("NorvakDesktop", "registry.json");
    return p.ok() && accessmanagement::IsRestrictionEnabled(*p);
  };
}

void refresher::armLocked() {
  auto d = stateMachine_->UntilRefreshNeeded(base::Now());
  Log().Infof("Vetgate will perform a refresh in %s", base::FormatDuration(d));
  timer_ = base::EventLoop::Process().After("vetgate refresher", d, [this] { fire(); });
}

void refresher::fire() {
  {
    // A download waits for the network as long as it likes.
    base::LongWork waits;
    if (auto err = refresh()) Log().Warnf("cannot refresh: %s", err);
  }
  std::lock_guard l(m_);
  // Stop may have cleared running_ during the download; arming without this check would start the
  // loop again after it.
  if (running_) armLocked();
}

base::Error refresher::refresh() {
  auto times = downloader_->Download();
  // Taken after the download, which may last long, so the next wait counts from its end.
  auto now = base::Now();
  if (!times.ok() && base::Is(times.error(), ErrUserIsLoggedOut)) {
    Log().Warn("cannot refresh Vetgate policy because user is logged out");
    // Signed out, the cached policy stays in force as long as the restriction exists; it is
    // replaced by allow-all only when the restriction is gone. Either way the caller gets no
    // error.
    if (!restrictionEnabled()) {
      Log().Info("registry settings has been removed so deleting the cached Vetgate policy");
      updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()});
    }
    stateMachine_->onFailedLoggedOut(now);
    return {};
  }
  if (!times.ok()) {
    Log().Warnf("cannot refresh: %s", times.error());
    if (hubResponding() == 2) {
      stateMachine_->onFailedInternetDown(now);
    } else {
      stateMachine_->onFailedHubDown(now);
    }
    return times.error();
  }
  stateMachine_->onSuccessfulDownload(now, *times);
  return {};
}

// The caller holds ops_; m_ is taken here. A second start returns early, so there is never a
// second timer.
void refresher::startLocked() {
  std::lock_guard l(m_);
  if (running_) return;
  running_ = true;
  armLocked();
}

void refresher::stopLocked() {
  base::LoopRegistration timer;
  {
    std::lock_guard l(m_);
    if (!running_) return;
    // Cleared before the timer is reset, so a refresh in flight sees it and doesn't arm another.
    running_ = false;
    timer = std::move(timer_);
  }
  // Outside m_: waits for a refresh in flight, which takes m_ as it ends.
  timer.Reset();
}

void refresher::Start() {
  std::lock_guard ops(ops_);
  startLocked();
}

void refresher::Stop() {
  std::lock_guard ops(ops_);
  stopLocked();
}

// Downloads at once on the caller's thread. A running loop is stopped first, which waits for its
// download, so two never overlap; it is started again even after a failure, with the wait that
// failure set. A stopped refresher stays stopped.
base::Error refresher::Now() {
  std::lock_guard ops(ops_);
  bool wasRunning;
  {
    // The scope gives m_ back before stopLocked takes it again.
    std::lock_guard l(m_);
    wasRunning = running_;
  }
  if (wasRunning) stopLocked();
  base::Error err = refresh();
  if (wasRunning) startLocked();
  return err;
}

}  // namespace norvak::corehost::registryaccess
