/*
 * Gathers usage reports and start-up timings in memory until they are taken away. Reports enter
 * through the Update methods and are merged by key; the Get methods hand the command-line records
 * out and empty their stores, while CollectHeartbeatData moves the proxy counters and copies the
 * timings into a heartbeat. Engine states arrive through HandleEvent and set the timings. One
 * mutex guards the maps and timings, whereas the settings view and the image filter are put in
 * place before the cache is shared.
 */
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"

#include "common/cmd/corehost/internal/reflectx/reflectx.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::analytics::data::cache {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("datacache");
  return l;
}

// Whole seconds and the remainder are converted apart: 2500000000 ns gives 2 + 0.5 = 2.5.
double secondsSince(base::Time t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now() - t);
  int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Registered on the heartbeat in place of the cache, which the heartbeat must not keep alive.
class collector : public heartbeat::Collector {
 public:
  explicit collector(std::weak_ptr<Cache> c) : c_(std::move(c)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override {
    // Once the cache is gone the lock gives null and the heartbeat simply gets nothing from it.
    if (auto c = c_.lock()) c->CollectHeartbeatData(ctx, hb);
  }

 private:
  std::weak_ptr<Cache> c_;
};

}  // namespace

// All three clocks start together, so a "running" that no "starting" preceded is measured from
// construction. startTime_ must stay declared before the other two, which copy it.
dataCache::dataCache(std::shared_ptr<component::Settings<settings>> view)
    : startTime_(base::Now()), norvakStartTime_(startTime_), kubernetesStartTime_(startTime_),
      settings_(std::move(view)) {}

std::vector<Usage> dataCache::GetCliUsage() {
  std::lock_guard l(lock_);
  std::vector<Usage> out;
  out.reserve(cliUsageData_.size());
  for (auto& [key, u] : cliUsageData_) out.push_back(std::move(u));
  // Moving left hollow records under their keys; without the clear the next report would be added
  // to one of them.
  cliUsageData_.clear();
  return out;
}

std::vector<NorvakCliUsage> dataCache::GetNorvakCliUsage() {
  std::lock_guard l(lock_);
  std::vector<NorvakCliUsage> out;
  out.reserve(norvakCliUsageData_.size());
  for (auto& [key, u] : norvakCliUsageData_) out.push_back(std::move(u));
  norvakCliUsageData_.clear();
  return out;
}

void dataCache::RegisterCollector(heartbeat::Heartbeat& hb) {
  hb.RegisterCollector("datacache", std::make_shared<collector>(weak_from_this()));
}

void dataCache::UpdateCliUsage(const Usage& usage) {
  std::lock_guard l(lock_);
  Usage u = usage;
  // A report without a count stands for one invocation: counts 0 and 3 under one key add up to 4.
  if (u.Count == 0) u.Count = 1;
  // Only reports equal in all four parts merge; a different Status, for instance, makes a record
  // of its own.
  std::string key = u.Command + "@@" + u.Context + "@@" + u.Source + "@@" + u.Status;
  auto it = cliUsageData_.find(key);
  if (it == cliUsageData_.end()) {
    cliUsageData_.emplace(std::move(key), std::move(u));
    return;
  }
  it->second.Count += u.Count;
  it->second.DurationSecs += u.DurationSecs;
  it->second.InvocationsFromTerminal += u.InvocationsFromTerminal;
}

void dataCache::UpdateNorvakCliUsage(const NorvakCliUsage& usage) {
  std::lock_guard l(lock_);
  NorvakCliUsage u = usage;
  if (u.Count == 0) u.Count = 1;
  std::string key = u.Flag + "@@" + (u.Verbose ? "true" : "false") + "@@" + u.Status;
  auto it = norvakCliUsageData_.find(key);
  if (it == norvakCliUsageData_.end()) {
    norvakCliUsageData_.emplace(std::move(key), std::move(u));
    return;
  }
  it->second.Count += u.Count;
}

void dataCache::UpdateProxyUsage(const Usage& usage) {
  std::lock_guard l(lock_);
  proxyUsage_[usage.Command] += usage.Count == 0 ? 1 : usage.Count;
}

void dataCache::CollectHeartbeatData(const base::Context&, DailyHeartbeat& hb) {
  std::lock_guard l(lock_);
  hb.AppRunningSince = secondsSince(startTime_);
  if (appStartupTime_ > 0) hb.TotalAppStartupTime = appStartupTime_;
  if (norvakStartupTime_ > 0) hb.NorvakStartupTime = norvakStartupTime_;
  if (kubernetesStartupTime_ > 0) hb.KubernetesStartupTime = kubernetesStartupTime_;
  UsageCounters& counters = hb;
  for (const auto& [name, count] : proxyUsage_) {
    // Only the counters themselves: a name of another heartbeat field must not set it.
    if (reflectx::Set(&counters, name, count)) {
      log().Errorf("dropping key %s: it must be added to events.Usage", name);
    }
  }
  // Each count is offered to one heartbeat only, so dropped names do not come back; the timings
  // stay and are repeated in later ones.
  proxyUsage_.clear();
}

base::Error dataCache::HandleEvent(events::Event event) {
  if (!event.Norvak.empty()) updateNorvakState(event.Norvak);
  return {};
}

void dataCache::updateNorvakState(const std::string& state) {
  std::lock_guard l(lock_);
  // A repeated state is ignored, so a second "running" does not stretch the measured time.
  if (state == lastNorvakState_) return;
  bool kubernetes = settings_ && settings_->Get().KubernetesEnabled;
  if (state == "running") {
    norvakStartupTime_ = secondsSince(norvakStartTime_);
    // Set once per cache, so an engine restart leaves it alone; with Kubernetes enabled it is left
    // to updateKubernetesState.
    if (!kubernetes && appStartupTime_ == 0) appStartupTime_ = secondsSince(startTime_);
  } else if (state == "starting") {
    norvakStartTime_ = base::Now();
  }
  lastNorvakState_ = state;
}

void dataCache::updateKubernetesState(const std::string& state) {
  std::lock_guard l(lock_);
  if (state == "running") {
    kubernetesStartupTime_ = secondsSince(kubernetesStartTime_);
    if (appStartupTime_ == 0) appStartupTime_ = secondsSince(startTime_);
  } else if (state == "starting") {
    kubernetesStartTime_ = base::Now();
  }
}

void dataCache::ResetImageUsageCounter() {
  if (imageUsageFilter_) imageUsageFilter_->ResetUsageCounter();
}

base::Result<images::Redacted> dataCache::RedactImageUsage(const base::Context& ctx,
                                                           const backend::analytics::ImageUsage& usage) {
  if (!imageUsageFilter_) return images::Redacted{};
  return imageUsageFilter_->RedactImageUsage(ctx, usage);
}

std::shared_ptr<Cache> NewCache(const std::shared_ptr<component::Factory>& factory,
                                const std::shared_ptr<events::Dispatcher>& dispatcher,
                                std::shared_ptr<images::ImageUsageFilter> imageUsageFilter) {
  auto c = std::make_shared<dataCache>(component::NewSettings<settings>(factory));
  // Set before Subscribe, since the filter is read without the lock.
  c->SetImageUsageFilter(std::move(imageUsageFilter));
  if (dispatcher) dispatcher->Subscribe(c);
  return c;
}

}  // namespace norvak::corehost::analytics::data::cache
