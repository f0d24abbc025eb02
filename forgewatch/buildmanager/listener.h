// One followed node: its build-history stream, the builds it has seen and the progress of the
// running ones. Internal to the build-history manager.
#pragma once

#include <thread>

#include "forgewatch/buildmanager/manager.h"

namespace norvak::forgewatch::buildmanager {

Attrs attrsOf(const BuildHistoryRecord& r);
bool hasKeptAttrs(const BuildHistoryRecord& r);

// Holds one running build's status stream open and condenses it into an ActiveState.
class statusProcessor {
 public:
  // Runs on a task of tasks until Close or the end of parent.
  statusProcessor(base::TaskGroup& tasks, const base::Context& parent, std::function<void(const ActiveState&)> update,
                  buildermanager::BuildClient client, std::string ref, std::string where);
  ~statusProcessor() { Close(); }
  void Close() { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

struct Manager::buildRef {
  std::shared_ptr<const BuildHistoryRecord> record;
  std::optional<buildmanager::ActiveState> activeState;
  std::optional<LocalState> localState;
  std::shared_ptr<statusProcessor> status;
  std::string defaultPlatform;
  std::string name;
  BuilderBaseInfo builder;
  uint64_t identity = 0;
};

struct Manager::listener : std::enable_shared_from_this<Manager::listener> {
  base::Context ctx;
  base::CancelFunc cancel;
  Manager* manager = nullptr;
  BuilderBaseInfo builder;
  buildermanager::Node node;
  std::vector<std::string> workerIDs;
  buildermanager::BuildClient client;
  std::function<base::Error()> release;
  std::string defaultPlatform;
  std::map<std::string, buildRef> events;  // under the manager's mu_

  // The reconnect loop, until the listener is closed.
  void loop();
  base::Error run();
  // Called with the manager's mu_ held.
  void update(const tavro::craftmill::v1::BuildHistoryEvent& ev);
  void resetEvents();
  void updateActivity(const std::string& ref, const ActiveState& s);
  // With the manager's mu_ held by the caller; the loop's thread is joined elsewhere.
  base::Error Close();
};

// Condenses one status message's vertices into the groups seen so far; true when a new
// summary is due.
struct vtxInfo {
  tavro::craftmill::v1::Vertex last;
  int64_t duration = 0;
};
using stepGroups = std::map<std::string, std::map<std::string, vtxInfo>>;
bool applyStatus(stepGroups& groups, const tavro::craftmill::v1::StatusResponse& msg);
ActiveState summarize(const stepGroups& groups);

}  // namespace norvak::forgewatch::buildmanager
