// The VM's CPU, memory and disk use: polled from the VM's statistics service while somebody
// streams "/stats", and published as one latest-value snapshot.
#pragma once

#include <functional>

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/pkg/backend/stats/stats.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::stats {

using RamCpu = backend::stats::RamCpu;
using VmDiskUsage = backend::stats::Disk;
using StatsSnapshot = backend::stats::StatsSnapshot;

// The statistics service behind the host pipe norvakStats.
class Client {
 public:
  explicit Client(const std::string& pipe);
  base::Result<RamCpu> VMRAMCPUStats(const base::Context& ctx);
  base::Result<VmDiskUsage> VMDiskUsage(const base::Context& ctx);

 private:
  std::unique_ptr<ipc::Client> lifecycle_;
  // The service may close the connection right behind its answer.
  std::unique_ptr<ipc::Client> ignoringClose_;
};

// The host pipe norvakStats, with the test prefix of the path set.
Client NewClient();

class SubscribersTracker {
 public:
  virtual ~SubscribersTracker() = default;
  virtual bool HasSubscribers() = 0;
};

class Stats : public events::EventListener {
 public:
  // The body of the task "VM stats", until ctx ends; finish hears how it ended. It holds no
  // thread while the VM is not running: the wait for its running state is a channel watch.
  virtual void StartStatsFetcher(const base::Context& ctx, std::function<void(base::Error)> finish) = 0;
  // The latest snapshot, then every new one, until the caller leaves.
  virtual base::Error StreamStats(ipc::Session& s) = 0;
};

struct Periods {
  base::Duration ramCpu = std::chrono::seconds(5);
  base::Duration disk = std::chrono::seconds(30);
  base::Duration ramCpuTimeout = std::chrono::seconds(10);
  base::Duration diskTimeout = std::chrono::seconds(300);
};

std::shared_ptr<Stats> New(events::Dispatcher& dispatcher);
std::shared_ptr<Stats> New(events::Dispatcher& dispatcher, Client client, Periods periods);

// The "/stats" route group: GET streams the snapshots, to callers on the host and in the VM.
class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<Stats> stats) : stats_(std::move(stats)) {}
  std::vector<ipc::Route> Routes() override;

 private:
  std::shared_ptr<Stats> stats_;
};

}  // namespace norvak::corehost::stats
