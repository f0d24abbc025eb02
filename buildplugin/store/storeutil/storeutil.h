// The builder store joined to the command line: the store in the command line's configuration
// folder, the current builder of its endpoint, a name resolved to an instance or a context, and
// what every node of a builder takes from the command-line configuration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/partial.h"
#include "base/result.h"
#include "buildplugin/store/store.h"

namespace norvak::cli::command {
class Cli;
}
namespace norvak::cli::config::configfile {
struct ConfigFile;
}

namespace norvak::buildplugin::store::storeutil {

struct TLSKeyPair {
  std::string Key;
  std::string Certificate;
};

struct RegistryConfig {
  std::vector<std::string> Mirrors;
  std::optional<bool> PlainHTTP;
  std::optional<bool> Insecure;
  std::vector<std::string> RootCAs;
  std::vector<TLSKeyPair> KeyPairs;
};

// Registry options of a builder's nodes.
struct Opt {
  // The credentials source: the command-line configuration.
  cli::config::configfile::ConfigFile* Auth = nullptr;
  std::optional<std::map<std::string, storeutil::RegistryConfig>> RegistryConfig;
};

base::Result<std::pair<TxnPtr, ReleaseFunc>> GetStore(cli::command::Cli& cli);
base::Result<std::shared_ptr<NodeGroup>> GetCurrentInstance(Txn& txn, cli::command::Cli& cli);
base::Result<std::shared_ptr<NodeGroup>> GetNodeGroup(Txn& txn, cli::command::Cli& cli, const std::string& name);
std::map<std::string, std::string> GetProxyConfig(cli::command::Cli& cli);
// A configuration that does not parse gives its error beside the options made so far.
base::Partial<Opt> GetImageConfig(cli::command::Cli& cli, const NodeGroup* ng);

}  // namespace norvak::buildplugin::store::storeutil
