// The builder-instance manager: forgewatch's table of builders (the stored instances and one
// per command-line context) with their nodes, each running node's engine state and shared
// connection, and a disk-usage summary per node. It re-reads the table on demand, on a switch of
// the command-line context and every 15 minutes, and publishes each change as a BuilderEvent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "buildplugin/builder/builder.h"
#include "forgewatch/api/api.h"
#include "forgewatch/buildermanager/records.h"
#include "forgewatch/fswatch/fswatch.h"
#include "forgewatch/norvakcli/norvakcli.h"
#include "forgewatch/pubsub/pubsub.h"

namespace norvak::forgewatch::buildermanager {

using EventPtr = std::shared_ptr<const BuilderEvent>;

// Opens and at once closes a build connection to the desktop's engine ("default" context inside
// a WSL distribution, else "desktop-linux"), so a broken engine shows in the log before the
// managers are used; logs warnings only (a stopped engine, answering 503, none).
void ProbeEngine(norvakcli::Ref& ref);

// The worker identifiers to show for a node. The local engine's embedded build engine reports the
// one worker "tavro" on every machine, which tells no two engines apart: for a node of that driver
// whose workers are just that one, the identifier of the engine behind the command-line context
// named like the node, asked for its system information; the reported ones when that fails
// (logged at error level).
std::vector<std::string> EngineWorkerIDs(const base::Context& ctx, const norvakcli::Cli& cli, bool tavroDriver,
                                         const std::string& node, std::vector<std::string> reported);

class Manager : public api::BuilderManager {
 public:
  static base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<norvakcli::Ref> ref);
  ~Manager() override;

  base::Error Listen(const base::Context& ctx, const api::JSONCallback& cb, bool noCache) override;
  // Each event as it is made, for the build-history manager.
  base::Error ListenEvents(const base::Context& ctx, const std::function<base::Error(const EventPtr&)>& cb,
                           bool noCache);
  base::Result<std::string> Create(const base::Context& ctx, const api::BuilderCreateOpts& opts) override;
  base::Error MakeDefault(const base::Context& ctx, const std::string& builder, bool force) override;
  base::Error Stop(const base::Context& ctx, const std::string& builder) override;
  base::Error Start(const base::Context& ctx, const std::string& builder) override;
  base::Error Delete(const base::Context& ctx, const std::string& builder) override;
  base::Result<std::optional<StorageInfo>> LoadStorage(const base::Context& ctx, const std::string& builder,
                                                       const std::string& node, bool force) override;

  base::Result<std::map<std::string, GetClientCb>> GetClients(const base::Context& ctx, const std::string& builder);
  base::Result<NodeClient> GetClient(const base::Context& ctx, const std::string& builder, const std::string& node);
  // The folders where a build's local state may lie, the node's own first.
  base::Result<std::vector<std::string>> GetLocalStatePaths(const std::string& builder, const std::string& node);

  // Asks for a reload 500 ms after the last of a burst of calls.
  void ScheduleReload();

 private:
  struct builderInfo {
    std::mutex mu;
    std::mutex loadMu;  // one node-state load at a time; later callers share its outcome
    // Loads asked for (a reload asks for one, without loadMu: a load under way takes the
    // manager's lock, which the reload holds) and the last one done, under loadMu.
    std::atomic<uint64_t> wanted{1};
    uint64_t loaded = 0;
    base::Error loadErr;
    std::shared_ptr<buildplugin::builder::Builder> builder;
    BuilderBaseInfo base;
    std::map<std::string, CraftmillNode> state;
    std::map<std::string, StorageInfo> storage;

    bool setBase(BuilderBaseInfo b);
    bool setState(const std::string& node, CraftmillNode s);
  };
  using RowPtr = std::shared_ptr<builderInfo>;

  explicit Manager(std::shared_ptr<norvakcli::Ref> ref);
  base::Error reload(const base::Context& ctx);
  base::Error loadState(const base::Context& ctx, const RowPtr& row);
  base::Error loadStateOnce(const base::Context& ctx, const RowPtr& row);
  base::Result<std::optional<StorageInfo>> loadStorage(const base::Context& ctx, const RowPtr& row,
                                                       const std::string& node, const BuildClient& client,
                                                       bool force);
  EventPtr event(const std::string& type, builderInfo& row);
  void scheduler();
  // Follows the builder store's files: the current instance and the instance records.
  base::Error setupWatchers();
  void onStoreEvent(const fswatch::Event& e);
  // Follows the engine's container events for the life of the manager.
  void listenNorvakEvents(const base::Context& ctx);

  std::shared_ptr<norvakcli::Ref> ref_;
  std::shared_ptr<pubsub::Pubsub<EventPtr>> ps_ = pubsub::Pubsub<EventPtr>::New();
  std::mutex mu_;
  std::map<std::string, RowPtr> builders_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::optional<std::chrono::steady_clock::time_point> reloadAt_;
  uint64_t wakes_ = 0;  // counts ScheduleReload calls, so that a call wakes the timer's wait
  bool stopping_ = false;
  std::thread scheduler_;
  base::TaskGroup tasks_;
  std::string storeDir_;
  std::string lastCurrent_;  // the bytes of the store's "current" file, as last seen
  std::unique_ptr<fswatch::Watcher> watcher_;
};

// "os/arch[/variant]" of each platform after normalisation, "unknown" without an OS.
std::vector<std::string> platformsToStrings(const std::vector<buildplugin::util::platformutil::Platform>& p);

// The headers of every engine connection forgewatch opens: its user agent, and the mark of
// background traffic that does not keep the system awake.
const std::map<std::string, std::vector<std::string>>& ndDialMeta();

}  // namespace norvak::forgewatch::buildermanager
