#include "common/cmd/corehost/internal/stats/stats.h"

#include <limits>
#include <mutex>

#include "base/channel_watch.h"
#include "base/task.h"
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

// A result handed from a watcher to the fetcher, or nothing when the watcher has ended.
template <typename T>
using handOver = base::Channel<T>;

// Waits for the next tick of `period`, measured from `next`; false once ctx ends.
bool tick(const base::Context& ctx, std::chrono::steady_clock::time_point& next, base::Duration period) {
  next += period;
  auto now = std::chrono::steady_clock::now();
  // A tick missed during a long request is dropped, as a ticker drops it.
  while (next <= now) next += period;
  return !ctx.WaitFor(next - now);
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
        // Joined when the publisher goes, after the run's context has ended it.
        fetching_ = base::Task("VM stats", [this, ctx, finish] { finish(fetch(ctx)); });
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

  base::Error fetch(const base::Context& ctx) {
    StatsSnapshot snapshot;
    snapshot.Disk = VmDiskUsage{};
    handOver<RamCpu> ramCpu;
    handOver<VmDiskUsage> disk;
    base::TaskGroup watchers(ctx);
    watchers.Go("VM stats RAM/CPU", [this, &ramCpu](const base::Context& c) { watchRamCpu(c, ramCpu); });
    watchers.Go("VM stats disk", [this, &disk](const base::Context& c) { watchDisk(c, disk); });
    for (;;) {
      bool got = false;
      int fired = base::Select(ctx, {base::SelectCase::Recv<RamCpu>(ramCpu,
                                                                     [&](std::optional<RamCpu> v) {
                                                                       if (v) snapshot.RamCpu = *v, got = true;
                                                                     }),
                                     base::SelectCase::Recv<VmDiskUsage>(disk, [&](std::optional<VmDiskUsage> v) {
                                       if (v) snapshot.Disk = *v, got = true;
                                     })});
      if (fired < 0 || ctx.IsDone()) break;
      if (!got) continue;
      StatsSnapshot copy = snapshot;
      if (auto err = stats_->Publish(ipc::Payload(copy))) Log().Warnf("stats: publishing stats: %v", err);
    }
    watchers.Stop();
    return {};
  }

  void watchRamCpu(const base::Context& ctx, handOver<RamCpu>& out) {
    base::Duration timeout = periods_.ramCpuTimeout;
    auto next = std::chrono::steady_clock::now();
    while (tick(ctx, next, periods_.ramCpu)) {
      if (!hasSubscribers()) continue;
      base::Result<RamCpu> got = [&] {
        if (timeout == kNoTimeout) return statsClient_.VMRAMCPUStats(ctx);
        auto [bounded, cancel] = base::WithTimeout(ctx, timeout);
        base::ScopedCancel done(cancel);
        return statsClient_.VMRAMCPUStats(bounded);
      }();
      if (ctx.IsDone()) break;
      if (!got.ok()) {
        Log().Warnf("fetching stats failed, possibly because of idle: %v", got.error());
        // A paused VM answers once it is back: the next request waits for as long as that takes.
        timeout = kNoTimeout;
        if (out.Send(RamCpu{}, ctx)) break;
        continue;
      }
      timeout = periods_.ramCpuTimeout;
      if (out.Send(*got, ctx)) break;
    }
    out.Close();
  }

  void watchDisk(const base::Context& ctx, handOver<VmDiskUsage>& out) {
    auto next = std::chrono::steady_clock::now();
    while (tick(ctx, next, periods_.disk)) {
      if (!hasSubscribers()) continue;
      auto [bounded, cancel] = base::WithTimeout(ctx, periods_.diskTimeout);
      base::ScopedCancel done(cancel);
      auto got = statsClient_.VMDiskUsage(bounded);
      if (ctx.IsDone()) break;
      if (!got.ok()) {
        Log().Warnf("fetching disk stats: %v", got.error());
        continue;
      }
      if (out.Send(*got, ctx)) break;
    }
    out.Close();
  }

  Client statsClient_;
  std::shared_ptr<ipc::Events> stats_;
  base::Channel<events::Event> runningChan_;
  Periods periods_;
  std::mutex startM_;
  base::Task fetching_;
  // Ends before the task is joined: the watch may be starting it.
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
