// A builder instance brought to life: its record, the driver factory chosen for it, and its
// nodes loaded with their drivers and, on request, what each node's engine reports.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/partial.h"
#include "base/result.h"
#include "buildengine/client/client.h"
#include "buildplugin/driver/driver.h"
#include "buildplugin/store/store.h"
#include "buildplugin/store/storeutil/storeutil.h"
#include "cli/context/store/store.h"

namespace norvak::cli::command {
class Cli;
}

namespace norvak::buildplugin::builder {

struct Node {
  store::Node node;  // as stored; its platforms are those of Platforms below
  std::string Builder;
  std::shared_ptr<driver::DriverHandle> Driver;
  std::optional<driver::Info> DriverInfo;
  store::storeutil::Opt ImageOpt;
  std::map<std::string, std::string> ProxyConfig;
  std::string Version;
  base::Error Err;
  std::vector<std::string> IDs;
  std::vector<store::Platform> Platforms;
  std::vector<buildengine::client::PruneInfo> GCPolicy;
  std::map<std::string, std::string> Labels;
  std::vector<buildengine::client::CDIDevice> CDIDevices;

  store::Node Copy() const { return node.Copy(); }
  // Every key but "Name" and "Endpoint" is left out when empty; "Status" is "error" for a node
  // that failed.
  base::Result<std::string> MarshalJSON() const;
};

struct builderOpts {
  cli::command::Cli* cli = nullptr;
  std::string name;
  store::Txn* txn = nullptr;
  std::string contextPathHash;
  bool validate = true;
  std::shared_ptr<store::NodeGroup> ng;  // already read in this transaction
  // The command line's contexts as listed in this transaction; null: listed when needed.
  std::shared_ptr<const std::vector<cli::context::store::Metadata>> contexts;
};
using Option = std::function<void(builderOpts&)>;
Option WithName(std::string name);
Option WithStore(store::Txn& txn);
Option WithSkippedValidation();

struct loadNodesOptions {
  bool data = false;
  driver::Headers dialMeta;
  std::vector<buildengine::client::ClientOptPtr> clientOpt;
};
using LoadNodesOption = std::function<void(loadNodesOptions&)>;
LoadNodesOption WithData();
LoadNodesOption WithDialMeta(driver::Headers dialMeta);

class Builder {
 public:
  const std::shared_ptr<store::NodeGroup>& NodeGroup() const { return ng_; }
  const std::vector<Node>& Nodes() const { return nodes_; }
  const base::Error& Err() const { return err_; }
  // No node's driver reports it running.
  bool Inactive() const;
  // The command-line context behind a builder of the engine driver, or empty.
  std::string ContextName() const;
  base::Error Validate() const;
  // The factory, chosen once: later callers get the first choice, none after a failure.
  base::Result<driver::FactoryPtr> Factory(const base::Context& ctx, const driver::Headers& dialMeta);
  base::Partial<store::storeutil::Opt> ImageOpt() const;
  // Each node on a task of its own; a node's failure stays in its Err.
  base::Result<std::vector<Node>> LoadNodes(const base::Context& ctx, const std::vector<LoadNodesOption>& opts = {});
  // Boots every loaded node whose engine is not running, showing their steps on standard error;
  // true when something was booted. A failure of the display comes with true: the nodes booted.
  base::Partial<bool> Boot(const base::Context& ctx);
  // Name, driver, last activity (always), dynamic, the nodes and the builder's error when it has one.
  base::Result<std::string> MarshalJSON() const;

 private:
  friend base::Result<std::shared_ptr<Builder>> New(cli::command::Cli& cli, const std::vector<Option>& opts);
  Builder() = default;
  base::Error loadData(const base::Context& ctx, Node& n, const std::vector<buildengine::client::ClientOptPtr>& opts);
  base::Result<driver::FactoryPtr> lookFactory(const base::Context& ctx, const driver::Headers& dialMeta);

  std::shared_ptr<store::NodeGroup> ng_;
  // The nodes as configured, once a load replaced them with the nodes their drivers reported;
  // every later load asks those drivers again.
  std::optional<std::vector<store::Node>> configuredNodes_;
  builderOpts opts_;
  // The factory is looked for once; a failed look is remembered as such.
  std::mutex factoryMu_;
  bool factoryLooked_ = false;
  driver::FactoryPtr factory_;
  base::Error factoryErr_;
  std::vector<Node> nodes_;
  base::Error err_;
};

base::Result<std::shared_ptr<Builder>> New(cli::command::Cli& cli, const std::vector<Option>& opts = {});
// The stored instances in name order, then one builder per remaining command-line context.
base::Result<std::vector<std::shared_ptr<Builder>>> GetBuilders(cli::command::Cli& cli, store::Txn& txn);

}  // namespace norvak::buildplugin::builder
