// The build-history manager: one listener per followed builder node holding the engine's
// build-history stream open (reconnecting with a back-off), the builds each has seen with the
// live progress of the running ones, and the store of imported builds as the builder
// ".imported". Every change is published as a BuildEvent.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "buildengine/api/services/control/control.pb.h"
#include "forgewatch/api/api.h"
#include "forgewatch/buildermanager/manager.h"
#include "forgewatch/buildnames/names.h"
#include "forgewatch/buildstore/store.h"
#include "forgewatch/pubsub/pubsub.h"

namespace norvak::forgewatch::buildmanager {

using BuildHistoryRecord = tavro::craftmill::v1::BuildHistoryRecord;
using BuilderBaseInfo = buildermanager::BuilderBaseInfo;
using buildnames::Attrs;
using buildnames::buildIdentity;
using buildnames::buildName;
using buildnames::fixLocalState;
using buildnames::LocalState;

struct VertexInfo {
  std::string Name;
  std::optional<base::Time> StartedAt;
  int64_t Duration = 0;
};

struct ActiveState {
  int StepsTotal = 0;
  int StepsComplete = 0;
  int StepsCached = 0;
  std::map<std::string, VertexInfo> Vertexes;
};

struct BuildEvent {
  std::string Type;
  std::shared_ptr<const BuildHistoryRecord> Record;
  std::optional<buildmanager::ActiveState> ActiveState;
  std::optional<buildmanager::LocalState> LocalState;
  std::string DefaultPlatform;
  std::string Name;
  BuilderBaseInfo Builder;
  uint64_t Identity = 0;
};
using EventPtr = std::shared_ptr<const BuildEvent>;

base::Result<std::string> MarshalEvent(const BuildEvent& e);
// The same JSON appended to out, for a list of many; on an error out is left as it was.
base::Error AppendEvent(std::string& out, const BuildEvent& e);

// A published event, encoded by the first stream that takes it, once for every stream.
class PublishedEvent {
 public:
  explicit PublishedEvent(EventPtr e) : event(std::move(e)) {}
  const EventPtr event;
  const base::Result<std::string>& JSON() const;

 private:
  mutable std::once_flag once_;
  mutable std::optional<base::Result<std::string>> json_;
};
using PublishedPtr = std::shared_ptr<const PublishedEvent>;
// The record as listeners keep it: no logs, traces, results, exporter responses or error
// details, and only the frontend attributes that names and identities read.
void minimizeHistoryRecord(BuildHistoryRecord& r);

struct ManagerOpt {
  std::shared_ptr<buildermanager::Manager> BuilderManager;
  std::shared_ptr<buildstore::Store> BuildStore;
  std::vector<std::string> Builders;
};

class Manager : public api::BuildManager {
 public:
  static base::Result<std::shared_ptr<Manager>> New(ManagerOpt opt);
  ~Manager() override;

  base::Result<std::string> List(const base::Context& ctx, const api::ListFilter& f) override;
  base::Result<std::shared_ptr<api::EventFeed>> Listen(const base::Context& ctx, const api::ListFilter& f) override;
  base::Error ListenBuild(const base::Context& ctx, const std::string& builder, const std::string& node,
                          const std::string& ref, const api::JSONCallback& cb) override;
  base::Error Delete(const base::Context& ctx, const std::vector<std::string>& refs) override;
  base::Error DeleteAll(const base::Context& ctx, const std::string& builder) override;
  base::Result<std::optional<std::string>> Error(const base::Context& ctx, const std::string& builder,
                                                 const std::string& node, const std::string& ref) override;
  base::Error WriteBlob(const base::Context& ctx, const std::string& builder, const std::string& node,
                        const std::string& digest, const api::BlobWriter& w) override;
  base::Error Status(const base::Context& ctx, const std::string& builder, const std::string& node,
                     const std::string& ref, const api::JSONCallback& cb) override;
  base::Result<std::string> Traces(const base::Context& ctx, const std::string& builder, const std::string& node,
                                   const std::string& digest, const std::string& format) override;

  bool isNodeEnabled(const std::string& builder, const std::string& node) const;

 private:
  struct buildRef;
  struct listener;
  explicit Manager(ManagerOpt opt);
  void onBuilderEvent(const buildermanager::EventPtr& e);
  base::Error newListener(const buildermanager::BuilderEvent& e, const std::string& node);
  void deleteNodeListener(const std::string& builder, const std::string& node);
  base::Result<uint64_t> getID(const std::string& ref);
  base::Result<LocalState> readLocalState(const std::string& builder, const std::string& node,
                                          const std::string& ref);
  std::optional<LocalState> importedLocalState(const buildstore::Build& b, bool repair) const;
  base::Error statusStore(const std::string& ref, const api::JSONCallback& cb);
  void publish(EventPtr e) { ps_->Send(std::make_shared<const PublishedEvent>(std::move(e))); }

  ManagerOpt opt_;
  std::shared_ptr<pubsub::Pubsub<PublishedPtr>> ps_ = pubsub::Pubsub<PublishedPtr>::New();
  std::mutex mu_;
  // The size of List's last answer, which the next one reserves.
  std::atomic<size_t> lastListBytes_{0};
  std::map<std::string, std::shared_ptr<listener>> listeners_;
  bool stopping_ = false;
  base::TaskGroup tasks_;
};

}  // namespace norvak::forgewatch::buildmanager
