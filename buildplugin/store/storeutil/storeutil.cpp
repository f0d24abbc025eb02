/*
 * Resolves what a builder command needs from its command line: the store to open, the builder in
 * use, and the proxy and registry settings that apply. GetStore yields the transaction that the
 * two lookups work in. GetCurrentInstance prefers the instance the store holds as current for the
 * endpoint and otherwise hands the current context's name to GetNodeGroup, which can build a
 * one-node group from a context. GetImageConfig turns the configuration files carried by a node
 * back into registry options.
 */
#include "buildplugin/store/storeutil/storeutil.h"

#include "base/format.h"
#include "base/strings.h"
#include "buildengine/cmd/craftmilld/config/config.h"
#include "buildplugin/util/confutil/confutil.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "cli/command/cli.h"
#include "cli/config/configfile/configfile.h"

namespace norvak::buildplugin::store::storeutil {

base::Result<std::pair<TxnPtr, ReleaseFunc>> GetStore(cli::command::Cli& cli) {
  auto s = New(util::confutil::NewConfig(&cli));
  if (!s.ok()) return s.error();
  return s->Txn();
}

base::Result<std::shared_ptr<NodeGroup>> GetCurrentInstance(Txn& txn, cli::command::Cli& cli) {
  auto ep = util::norvakutil::GetCurrentEndpoint(cli);
  if (!ep.ok()) return ep.error();
  auto ng = txn.Current(*ep);
  if (!ng.ok()) return ng.error();
  // Success with a null group means that nothing is current for this endpoint, so the current
  // context stands in.
  if (*ng) return *ng;
  return GetNodeGroup(txn, cli, cli.CurrentContext());
}

base::Result<std::shared_ptr<NodeGroup>> GetNodeGroup(Txn& txn, cli::command::Cli& cli, const std::string& name) {
  auto stored = txn.NodeGroupByName(name);
  if (stored.ok()) return *stored;
  // A name that is not stored, or could not be, may still be a context's, so these two errors fall
  // through; another store failure ends the lookup.
  if (!base::IsNotExist(stored.error()) && !IsErrInvalidName(stored.error())) return stored.error();
  auto& contexts = cli.ContextStore();
  if (contexts) {
    auto list = contexts->List();
    if (!list.ok()) return list.error();
    for (const auto& meta : *list) {
      if (meta.Name != name) continue;
      auto ng = std::make_shared<NodeGroup>();
      ng->Name = name;
      // The context's name serves as node name and endpoint alike: context "remote-a" gives one
      // node "remote-a" with endpoint "remote-a".
      ng->Nodes.push_back(Node{.Name = name, .Endpoint = name});
      ng->NorvakContext = true;
      auto last = txn.GetLastActivity(*ng);
      // A context's name need not be a valid instance name; such a context was never used here.
      if (!last.ok() && !IsErrInvalidName(last.error())) return last.error();
      if (last.ok()) ng->LastActivity = *last;
      return ng;
    }
  }
  return base::Errorf("no builder %q found", name);
}

std::map<std::string, std::string> GetProxyConfig(cli::command::Cli& cli) {
  const auto& proxies = cli.ConfigFile().Proxies;
  std::string host;
  if (auto c = cli.Client()) host = c->DaemonHost();
  auto it = proxies.find(host);
  // An entry for the daemon host is taken whole: values it leaves empty are not filled in from
  // "default".
  if (it == proxies.end()) it = proxies.find("default");
  std::map<std::string, std::string> out;
  if (it == proxies.end()) return out;
  const auto& p = it->second;
  for (auto [key, value] : {std::pair{"HTTP_PROXY", &p.HTTPProxy}, std::pair{"HTTPS_PROXY", &p.HTTPSProxy},
                            std::pair{"NO_PROXY", &p.NoProxy}, std::pair{"FTP_PROXY", &p.FTPProxy}}) {
    if (!value->empty()) out[key] = *value;
  }
  return out;
}

base::Partial<Opt> GetImageConfig(cli::command::Cli& cli, const NodeGroup* ng) {
  Opt opt{.Auth = &cli.ConfigFile()};
  // With no node or no craftmilld.toml, RegistryConfig stays unset; a file that loads but names no
  // registry gives an empty map instead.
  if (ng == nullptr || ng->Nodes.empty()) return std::pair{opt, base::Error()};
  const auto& files = ng->Nodes.front().Files;
  auto cfgFile = files.find("craftmilld.toml");
  if (cfgFile == files.end()) return std::pair{opt, base::Error()};
  auto cfg = buildengine::cmd::craftmilld::config::Load(
      std::string_view(reinterpret_cast<const char*>(cfgFile->second.data()), cfgFile->second.size()));
  if (!cfg.ok()) return std::pair{opt, cfg.error()};
  auto fileOf = [&](std::string_view path) -> const std::vector<uint8_t>* {
    // The node's files are keyed relative to the engine's folder, so
    // "/etc/craftmill/certs/r/ca.pem" is looked up as "certs/r/ca.pem".
    auto f = files.find(std::string(base::TrimPrefix(path, "/etc/craftmill/")));
    return f == files.end() ? nullptr : &f->second;
  };
  auto text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
  std::map<std::string, storeutil::RegistryConfig> regs;
  for (const auto& [host, r] : cfg->Registries) {
    storeutil::RegistryConfig rc{.Mirrors = r.Mirrors, .PlainHTTP = r.PlainHTTP, .Insecure = r.Insecure};
    for (const auto& ca : r.RootCAs) {
      if (auto* f = fileOf(ca)) rc.RootCAs.push_back(text(*f));
    }
    for (const auto& kp : r.KeyPairs) {
      auto* key = fileOf(kp.Key);
      auto* cert = fileOf(kp.Certificate);
      // A pair counts only when both of its files travel with the node; otherwise it is left out
      // without an error.
      if (key && cert) rc.KeyPairs.push_back({.Key = text(*key), .Certificate = text(*cert)});
    }
    regs[host] = std::move(rc);
  }
  opt.RegistryConfig = std::move(regs);
  return std::pair{opt, base::Error()};
}

}  // namespace norvak::buildplugin::store::storeutil
