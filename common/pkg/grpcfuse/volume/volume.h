// The registry of container bind mounts whose host directories are watched, and the owner of
// the watch set: the smallest set of directory prefixes that covers every bind and every
// junction target, one watch each.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/grpcfuse/server/server.h"
#include "common/pkg/grpcfuse/volume/watcher.h"

namespace norvak::grpcfuse::volume {

// A set of byte strings of which none is a prefix of another.
class Prefixes {
 public:
  Prefixes() = default;
  explicit Prefixes(std::vector<std::string> list);
  // Some member is a prefix of s (or equals it).
  bool contains(const std::string& s) const;
  const std::vector<std::string>& get() const { return members_; }
  // The members of a that are not members of b.
  static Prefixes sub(const Prefixes& a, const Prefixes& b);

 private:
  std::vector<std::string> members_;  // in byte order
};

class Server final : public pb::VolumeShare::Service, public server::JunctionWatcher, public WatchesGetter {
 public:
  explicit Server(std::shared_ptr<Watcher> watcher);
  ~Server() override;

  grpc::Status Add(grpc::ServerContext*, const pb::AddRequest* req, pb::AddResponse* resp) override;
  grpc::Status Remove(grpc::ServerContext*, const pb::RemoveRequest* req, pb::RemoveResponse* resp) override;
  grpc::Status List(grpc::ServerContext*, const pb::ListRequest* req, pb::ListResponse* resp) override;
  grpc::Status Sync(grpc::ServerContext*, const pb::SyncRequest* req, pb::SyncResponse* resp) override;
  // The watch report (served by WatchDebugService).
  pb::WatchDebugInfo Get();

  void AddJunction(const std::string& target, const std::string& path) override;
  void RemoveJunction(const std::string& path) override;
  std::vector<std::shared_ptr<Watch>> GetWatches() override;
  // The path and the further paths it is visible under through junctions.
  std::vector<std::string> follow(const std::string& path);

  // The watcher's followers and the recomputation of the watch set, served on the event loop's
  // pool until ctx ends; destroying it ends them and waits for what is running.
  class Serving {
   public:
    ~Serving();

   private:
    friend class Server;
    base::ScopedCancel cancel_;
    base::AfterFuncRegistration endWithServer_;
    base::ChannelWatch events_, sends_, recompute_;
  };
  std::unique_ptr<Serving> Serve(const base::Context& ctx);

 private:
  Prefixes desiredWatches();
  void recomputeWatches();
  // Asks for a recomputation and waits for it (or for the end of Run).
  void recomputeAndWait();

  std::shared_ptr<Watcher> watcher_;
  std::mutex m_;
  std::map<std::pair<std::string, std::string>, pb::AddRequest> adds_;
  Prefixes actual_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  std::mutex junctionsM_;
  std::map<std::string, std::string> junctions_;  // junction path -> target
  std::mutex recomputeM_;
  base::Channel<std::shared_ptr<base::Channel<bool>>> recomputeWatchesNeeded_{16};
  base::Context runCtx_;
  base::CancelFunc stopRun_;
};

// WatchDebug, served on more than one server: one of these per server.
class WatchDebugService final : public pb::WatchDebug::Service {
 public:
  explicit WatchDebugService(Server& s) : s_(s) {}
  grpc::Status Get(grpc::ServerContext*, const google::protobuf::Empty*, pb::WatchDebugInfo* resp) override {
    *resp = s_.Get();
    return grpc::Status::OK;
  }

 private:
  Server& s_;
};

}  // namespace norvak::grpcfuse::volume
