#include "common/cmd/corehost/internal/stats/stats.h"

#include <limits>
#include <mutex>

#include "base/channel_watch.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::stats {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("stats");
  return l;
}

constexpr base::Duration kNoTimeout = base::Duration(std::numeric_limits<int64_t>::max());

// The pause until the next tick of `period` after `next`, which it becomes. A tick missed during
// a long request is dropped, as a ticker drops it.
base::Duration untilNext(std::chrono::steady_clock::time_point& next, base::Duration period) {
  next += period;
  auto now = std::chrono::steady_clock::now();
  while (next <= now) next += period;
  return next - now;
}

class stats : public Stats, public std::enable_shared_from_this<stats> {
 public:
  stats(Client client, Periods periods)
      : statsClient_(std::move(client)), stats_(ipc::NewEvents()), runningChan_(1), periods_(periods) {}
  ~stats() override { stats_->Stop(); }

  base::Error HandleEvent(events::Event event) override {
    if (event.Norvak != "running") return {};
    // One slot: a newer "running" replaces the one that waits, and the dispatcher never waits.
    while (!runningChan_.TrySend(event)) (void)runningChan_.TryRecv();
    return {};
  }

  void StartStatsFetcher(const base::Context& ctx, std::function<void(base::Error)> finish) override {
    publishInitial();
    std::lock_guard l(startM_);
    waiting_ = base::ChannelWatch("VM stats", ctx, {&runningChan_}, [this, ctx, finish]() -> base::ChannelWatch::Next {
      const bool last = ctx.IsDone();
      if (runningChan_.TryRecv()) {
        startFetching(ctx, finish);
        return base::ChannelWatch::kEnd;
      }
      if (!last) return base::ChannelWatch::kWait;
      finish({});
      return base::ChannelWatch::kEnd;
    });
  }

  base::Error StreamStats(ipc::Session& s) override { return stats_->Stream(s); }

  bool hasSubscribers() { return stats_->HasSubscribers(); }

 private:
  void publishInitial() {
    StatsSnapshot snapshot;
    snapshot.Disk = VmDiskUsage{};
    if (auto err = stats_->Publish(ipc::Payload(snapshot))) Log().Warnf("stats: publishing init stats: %v", err);
    Log().Info("stats: waiting for running state");
  }

  // The two watchers, each on a worker of the pool only while it asks the VM; both end, and
  // the fetcher finishes, once ctx does.
  void startFetching(const base::Context& ctx, std::function<void(base::Error)> finish) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard l(fetchM_);
    ramCpu_ = base::Periodic("VM stats RAM/CPU", periods_.ramCpu, [this, ctx, next = now + periods_.ramCpu]() mutable {
      fetchRamCpu(ctx);
      return untilNext(next, periods_.ramCpu);
    });
    disk_ = base::Periodic("VM stats disk", periods_.disk, [this, ctx, next = now + periods_.disk]() mutable {
      fetchDisk(ctx);
      return untilNext(next, periods_.disk);
    });
    fetchEnd_ = base::EventLoop::Process().WhenDone("VM stats stop", ctx, [this, finish] {
      base::Periodic ramCpu, disk;
      {
        std::lock_guard l(fetchM_);
        ramCpu = std::move(ramCpu_);
        disk = std::move(disk_);
      }
      // Each waits for a request in flight, which its context ends.
      ramCpu.Reset();
      disk.Reset();
      finish({});
    });
  }

  void fetchRamCpu(const base::Context& ctx) {
    if (!hasSubscribers()) return;
    // After a failure the request waits as long as a paused VM takes: not against the pool's bound.
    base::LongWork waiting;
    base::Result<RamCpu> got = [&] {
      if (ramCpuTimeout_ == kNoTimeout) return statsClient_.VMRAMCPUStats(ctx);
      auto [bounded, cancel] = base::WithTimeout(ctx, ramCpuTimeout_);
      base::ScopedCancel done(cancel);
      return statsClient_.VMRAMCPUStats(bounded);
    }();
    if (ctx.IsDone()) return;
    if (!got.ok()) {
      Log().Warnf("fetching stats failed, possibly because of idle: %v", got.error());
      // A paused VM answers once it is back: the next request waits for as long as that takes.
      ramCpuTimeout_ = kNoTimeout;
      publish([](StatsSnapshot& s) { s.RamCpu = RamCpu{}; });
      return;
    }
    ramCpuTimeout_ = periods_.ramCpuTimeout;
    publish([&](StatsSnapshot& s) { s.RamCpu = *got; });
  }

  void fetchDisk(const base::Context& ctx) {
    if (!hasSubscribers()) return;
    base::LongWork waiting;
    auto [bounded, cancel] = base::WithTimeout(ctx, periods_.diskTimeout);
    base::ScopedCancel done(cancel);
    auto got = statsClient_.VMDiskUsage(bounded);
    if (ctx.IsDone()) return;
    if (!got.ok()) {
      Log().Warnf("fetching disk stats: %v", got.error());
      return;
    }
    publish([&](StatsSnapshot& s) { s.Disk = *got; });
  }

  // One watcher's result into the snapshot, which goes out whole; in the order they came.
  void publish(const std::function<void(StatsSnapshot&)>& update) {
    std::lock_guard l(snapshotM_);
    update(snapshot_);
    StatsSnapshot copy = snapshot_;
    if (auto err = stats_->Publish(ipc::Payload(copy))) Log().Warnf("stats: publishing stats: %v", err);
  }

  Client statsClient_;
  std::shared_ptr<ipc::Events> stats_;
  base::Channel<events::Event> runningChan_;
  Periods periods_;
  std::mutex startM_;
  std::mutex snapshotM_;
  StatsSnapshot snapshot_ = [] {
    StatsSnapshot s;
    s.Disk = VmDiskUsage{};
    return s;
  }();
  base::Duration ramCpuTimeout_ = periods_.ramCpuTimeout;  // the RAM/CPU watcher's own
  std::mutex fetchM_;
  base::Periodic ramCpu_, disk_;
  base::LoopRegistration fetchEnd_;
  // Ends before the watchers go: the watch may be starting them.
  base::ChannelWatch waiting_;
};

// Hands the dispatcher's events to the publisher without the dispatcher owning it.
class listener : public events::EventListener {
 public:
  explicit listener(std::weak_ptr<Stats> s) : s_(std::move(s)) {}
  base::Error HandleEvent(events::Event event) override {
    if (auto s = s_.lock()) return s->HandleEvent(std::move(event));
    return {};
  }

 private:
  std::weak_ptr<Stats> s_;
};

}  // namespace

Client::Client(const std::string& pipe) : lifecycle_(ipc::NewClient("stats", pipe, "stats")) {
  lifecycle_->LogFilter({"/vm/disk-usage", "/vm/ram-cpu-usage"});
  ignoringClose_ = lifecycle_->IgnoringClose();
}

base::Result<RamCpu> Client::VMRAMCPUStats(const base::Context& ctx) {
  RamCpu out;
  if (auto err = ignoringClose_->GETWithContext(ctx, "/vm/ram-cpu-usage", &out)) return err;
  return out;
}

base::Result<VmDiskUsage> Client::VMDiskUsage(const base::Context& ctx) {
  VmDiskUsage out;
  if (auto err = lifecycle_->GETWithContext(ctx, "/vm/disk-usage", &out)) return err;
  return out;
}

Client NewClient() {
  return Client(paths::HostServiceSockets().pipeDir + "\\" + paths::IntegrationTestPrefix() + "norvakStats");
}

std::shared_ptr<Stats> New(events::Dispatcher& dispatcher) { return New(dispatcher, NewClient(), Periods{}); }

std::shared_ptr<Stats> New(events::Dispatcher& dispatcher, Client client, Periods periods) {
  auto s = std::make_shared<stats>(std::move(client), periods);
  dispatcher.Subscribe(std::make_shared<listener>(s));
  return s;
}

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/stats", [stats = stats_](ipc::Session& s) { return stats->StreamStats(s); }, {handlers::AllowAny}}};
}

}  // namespace norvak::corehost::stats
