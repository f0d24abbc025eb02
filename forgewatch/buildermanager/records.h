// The builder table as the desktop UI and the build-history manager see it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefield.h"
#include "buildengine/client/client.h"
#include "forgewatch/api/api.h"

namespace norvak::forgewatch::buildermanager {

using BuildClient = std::shared_ptr<buildengine::client::Client>;

struct Node {
  std::string Name;
  std::string Driver;
  std::string EndpointAddr;
  std::vector<std::string> CraftmillFlags;
  std::map<std::string, std::string> DriverOpts;
  std::vector<std::string> Platforms;
  friend bool operator==(const Node&, const Node&) = default;
};
BOOST_DESCRIBE_STRUCT(Node, (), (Name, Driver, EndpointAddr, CraftmillFlags, DriverOpts, Platforms))
NORVAK_TAGS(Node, {"EndpointAddr", R"(json:",omitempty")"}, {"CraftmillFlags", R"(json:",omitempty")"},
            {"DriverOpts", R"(json:",omitempty")"}, {"Platforms", R"(json:",omitempty")"})

struct BuilderBaseInfo {
  std::string Name;
  std::string Driver;
  std::vector<buildermanager::Node> Nodes;
  std::string Error;
  bool IsDefault = false;
  base::timefield::Time LastActivity;
  std::string NorvakEndpoint;
  friend bool operator==(const BuilderBaseInfo&, const BuilderBaseInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(BuilderBaseInfo, (), (Name, Driver, Nodes, Error, IsDefault, LastActivity, NorvakEndpoint))
NORVAK_TAGS(BuilderBaseInfo, {"Nodes", R"(json:",omitempty")"}, {"Error", R"(json:",omitempty")"},
            {"IsDefault", R"(json:",omitempty")"}, {"NorvakEndpoint", R"(json:",omitempty")"})

// A garbage-collection rule of a node's first worker.
struct PruneRule {
  bool all = false;
  std::vector<std::string> filter;
  int64_t keepDuration = 0;
  int64_t reservedSpace = 0;
  int64_t maxUsedSpace = 0;
  int64_t minFreeSpace = 0;
  friend bool operator==(const PruneRule&, const PruneRule&) = default;
};
BOOST_DESCRIBE_STRUCT(PruneRule, (), (all, filter, keepDuration, reservedSpace, maxUsedSpace, minFreeSpace))

// The counted holder of one running node's engine connection: the connection closes when the
// last reference, the node state's own included, is returned.
class SharedClient;

// One reference; Close returns it once however often it is called.
class Client {
 public:
  Client(BuildClient c, std::shared_ptr<SharedClient> sc) : client_(std::move(c)), sc_(std::move(sc)) {}
  const BuildClient& client() const { return client_; }
  base::Error Close();

 private:
  BuildClient client_;
  std::shared_ptr<SharedClient> sc_;
  std::mutex mu_;
  bool released_ = false;
};

class SharedClient : public std::enable_shared_from_this<SharedClient> {
 public:
  explicit SharedClient(BuildClient c) : client_(std::move(c)) {}
  base::Result<std::shared_ptr<buildermanager::Client>> Client();
  base::Error Close();
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  int64_t refs_ = 1;
  bool closed_ = false;
  BuildClient client_;
};

struct CraftmillNode {
  std::string Status;
  std::vector<std::string> Platforms;
  std::string Version;
  bool IsMultiPlatform = false;
  bool IsHistoryAPI = false;
  std::vector<PruneRule> GCPolicy;
  std::string Err;
  std::shared_ptr<SharedClient> client;  // never written
  std::vector<std::string> WorkerIDs;     // never written
  friend bool operator==(const CraftmillNode&, const CraftmillNode&) = default;
};
BOOST_DESCRIBE_STRUCT(CraftmillNode, (), (Status, Platforms, Version, IsMultiPlatform, IsHistoryAPI, GCPolicy, Err))
NORVAK_TAGS(CraftmillNode, {"Platforms", R"(json:",omitempty")"}, {"Err", R"(json:",omitempty")"})

using StorageInfo = api::StorageInfo;

struct BuilderEvent {
  std::string Type;
  BuilderBaseInfo Builder;
  std::optional<std::map<std::string, CraftmillNode>> State;
  std::optional<std::map<std::string, StorageInfo>> Storage;
};
BOOST_DESCRIBE_STRUCT(BuilderEvent, (), (Type, Builder, State, Storage))

// The five values a node client look-up gives.
struct NodeClient {
  BuildClient client;
  std::vector<std::string> workerIDs;
  std::string defaultPlatform;
  std::function<base::Error()> release;
};
using GetClientCb = std::function<base::Result<NodeClient>()>;

// "update" or "delete" as driver statuses 0 to 4 map: "inactive" ... "stopped", else "unknown".
std::string statusText(int status);

}  // namespace norvak::forgewatch::buildermanager
