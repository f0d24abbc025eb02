/*
 * Creates a builder instance, or changes the nodes of an existing one, and returns it with its
 * nodes loaded. Create settles the name, driver, flags and endpoint first, edits a copy of the
 * record and saves it, then loads the nodes to prove that the configuration works. If that load
 * fails, the earlier record is put back, or the new one removed. All store access goes through the
 * caller's transaction, so the builder loaded at the end sees the record just saved.
 */
#include "buildplugin/builder/create.h"

#include <algorithm>

#include "base/csv.h"
#include "base/format.h"
#include "base/shellwords.h"
#include "base/strings.h"
#include "base/url.h"
#include "buildplugin/driver/cloud/cloud.h"
#include "buildplugin/driver/kubernetes/util/util.h"
#include "buildplugin/driver/remote/remote.h"
#include "buildplugin/util/confutil/confutil.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "cli/command/cli.h"
#include "cli/opts/hosts.h"
#include "platform/env.h"

namespace norvak::buildplugin::builder {

namespace {

// Written as one word with "=", so it can be appended as a single element of the flag list.
constexpr std::string_view kNetworkEntitlement = "--allow-insecure-entitlement=network.host";

// Tries the text as a context name first and as a host address second; a failed context lookup
// also leads to the second try. A context is returned by name, except "default", which becomes the
// host it stands for at this moment.
base::Result<std::string> validateEndpoint(cli::command::Cli& cli, const std::string& ep) {
  auto de = util::norvakutil::GetNorvakEndpoint(cli, ep);
  if (de.ok() && de->has_value()) {
    if (ep == "default") return (*de)->Host;
    return ep;
  }
  auto h = cli::opts::ParseHost(true, ep);
  if (!h.ok()) return base::Wrap(h.error(), "failed to parse endpoint " + ep);
  return *h;
}

// Builds the endpoint from the names instead of taking it from the user. Node name and KUBECONFIG
// path are escaped, since a "&" in either would otherwise split the query.
std::string kubernetesEndpoint(const std::string& instance, const std::string& node) {
  return "kubernetes:///" + instance + "?deployment=" + base::QueryEscape(node) +
         "&kubeconfig=" + base::QueryEscape(platform::Getenv("KUBECONFIG"));
}

}  // namespace

// Each input string is a CSV record of k=v fields. No input gives an empty optional, which callers
// can tell from a map without entries.
base::Result<std::optional<std::map<std::string, std::string>>> csvToMap(const std::vector<std::string>& in) {
  if (in.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> m;
  for (const auto& s : in) {
    auto fields = base::ReadCSVRecord(s);
    if (!fields.ok()) return fields.error();
    for (const auto& v : *fields) {
      // Splits at the first "=", so "env=A=1" gives the key "env" and the value "A=1".
      size_t eq = v.find('=');
      if (eq == std::string::npos) return base::Errorf("invalid value %q, expecting k=v", v);
      // A repeated key keeps its last value: "image=a,network=host" followed by "image=b" leaves
      // image=b and network=host.
      m[v.substr(0, eq)] = v.substr(eq + 1);
    }
  }
  return std::optional<std::map<std::string, std::string>>(std::move(m));
}

// Returns the words of the flag text in their order, with at most one network entitlement added at
// the end. The scan below only decides on that addition and removes nothing.
base::Result<std::vector<std::string>> parseCraftmilldFlags(const std::string& in, const std::string& driver,
                                                            const std::optional<std::map<std::string, std::string>>& driverOpts,
                                                            const std::string& configFile) {
  std::vector<std::string> res;
  if (!in.empty()) {
    auto words = base::SplitShellWords(in);
    if (!words.ok()) return base::Wrap(words.error(), "failed to parse craftmill flags");
    res = std::move(*words);
  }
  // The one option read: every other word is skipped, and an option not known stops reading.
  std::vector<std::string> requested;
  const std::string option = "--allow-insecure-entitlement";
  for (size_t i = 0; i < res.size(); i++) {
    const std::string& w = res[i];
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    if (w == option) {
      // In the two-word form the next word is the value and is stepped over; an option at the very
      // end has no value and counts for nothing.
      if (i + 1 < res.size()) requested.push_back(res[++i]);
      continue;
    }
    if (w.rfind(option + "=", 0) == 0) {
      requested.push_back(w.substr(option.size() + 1));
      continue;
    }
    // It is not known whether this option takes the next word as its value, so entitlements after
    // it are not counted, though they stay in the result.
    break;
  }
  bool grantsNetwork = false;
  if (!configFile.empty()) {
    auto tree = util::confutil::LoadConfigTree(configFile);
    if (!tree.ok()) return tree.error();
    if (tree->has_value()) {
      auto list = (*tree)->StringList("insecure-entitlements");
      grantsNetwork = list && std::find(list->begin(), list->end(), "network.host") != list->end();
    }
  }
  const bool requestsNetwork = std::find(requested.begin(), requested.end(), "network.host") != requested.end();
  const bool hostNetwork = driverOpts && driverOpts->count("network") && driverOpts->at("network") == "host";
  // Host networking asked for by driver option adds the entitlement even beside other requested
  // ones or a grant in the config file. Without that option it is added only when no entitlement
  // was requested and the file does not grant it: a request for "security.insecure" alone leaves
  // the list as it is.
  if (hostNetwork && !requestsNetwork && driver == "norvak-container") {
    res.emplace_back(kNetworkEntitlement);
  } else if (requested.empty() && !grantsNetwork && (driver == "norvak-container" || driver == "kubernetes")) {
    res.emplace_back(kNetworkEntitlement);
  }
  return res;
}

base::Result<std::shared_ptr<Builder>> Create(const base::Context& ctx, store::Txn& txn, cli::command::Cli& cli,
                                              const CreateOpts& in) {
  std::string name = in.Name;
  if (name == "default") return base::Error::New("default is a reserved name and cannot be used to identify builder instance");
  // A generated name could not point to the instance that is to be extended.
  if (in.Append && name.empty()) return base::Error::New("append requires a builder name");
  if (name.empty()) {
    if (in.Driver == "cloud" && !in.Endpoint.empty()) {
      // An endpoint "Acme/Team" gives the name "cloud-acme-team".
      name = "cloud-" + base::ReplaceAll(base::ToLower(in.Endpoint), "/", "-");
    } else {
      auto generated = store::GenerateName(txn);
      if (!generated.ok()) return generated.error();
      name = *generated;
    }
  }
  // Instances and contexts are looked up by the same names, so a name held by a context is
  // refused. Appending skips this, as it must find an existing instance anyway.
  if (!in.Append) {
    if (auto& contexts = cli.ContextStore()) {
      auto list = contexts->List();
      if (!list.ok()) return list.error();
      for (const auto& c : *list) {
        if (c.Name == name) return base::Errorf("instance name %q already exists as context builder", name);
      }
    }
  }

  std::shared_ptr<store::NodeGroup> ng;
  if (auto found = txn.NodeGroupByName(name); found.ok()) {
    // Only a "does not exist" error means a new instance. Any other read error ends the call,
    // since going on could overwrite a record that could not be read.
    ng = *found;
  } else if (!base::IsNotExist(found.error())) {
    return found.error();
  } else if (in.Append) {
    return base::Errorf("failed to find instance %q for append", in.Name);
  }

  const std::string craftmillHost = platform::Getenv("CRAFTMILL_HOST");
  std::string driverName = in.Driver;
  // Order of choice: the driver asked for, that of the existing instance, "remote" when
  // CRAFTMILL_HOST is set and no endpoint is given, and otherwise the default factory.
  if (driverName.empty()) {
    if (ng) {
      driverName = ng->Driver;
    } else if (!in.Endpoint.empty() || craftmillHost.empty()) {
      auto f = driver::GetDefaultFactory(ctx, in.Endpoint, cli.Client(), true, {});
      if (!f.ok()) return f.error();
      if (!*f) return base::Error::New("no valid drivers found");
      driverName = (*f)->Name();
    } else {
      driverName = "remote";
    }
  }
  if (ng) {
    // Changing an existing instance takes either append or a node name, so repeating a plain
    // create with the same name fails.
    if (in.NodeName.empty() && !in.Append) {
      return base::Errorf(
          "existing instance for %q but no append mode, specify the node name to make changes for existing instances", name);
    }
    // The driver is kept once per group, so its nodes cannot have different ones.
    if (driverName != ng->Driver) return base::Errorf("existing instance for %q but has mismatched driver %q", name, ng->Driver);
  }
  // Checked before anything is saved; the factory itself is not used here.
  if (auto f = driver::GetFactory(driverName, true); !f.ok()) return f.error();

  // Two copies: rec takes the changes, while kept preserves the old state for the rollback and
  // stays empty for a new instance.
  std::optional<store::NodeGroup> kept;
  store::NodeGroup rec;
  if (ng) {
    kept = ng->Copy();
    rec = ng->Copy();
  } else {
    rec.Name = name;
    rec.Driver = driverName;
  }

  auto driverOpts = csvToMap(in.DriverOpts);
  if (!driverOpts.ok()) return driverOpts.error();
  std::string configFile = in.CraftmilldConfigFile;
  if (configFile.empty()) {
    auto [path, ok] = util::confutil::NewConfig(&cli).CraftmillConfigFile();
    if (ok) configFile = path;
  }
  auto flags = parseCraftmilldFlags(in.CraftmilldFlags, driverName, *driverOpts, configFile);
  if (!flags.ok()) return flags.error();

  std::string nodeName = in.NodeName;
  std::string ep;
  // Passed on to Update: true for a remote endpoint or one given by the caller, false where the
  // endpoint is derived.
  bool setEp = false;
  if (driverName == "kubernetes") {
    if (!in.Endpoint.empty()) return base::Errorf("kubernetes driver does not support endpoint args %q", in.Endpoint);
    // The name is needed now because the endpoint contains it; for other drivers an empty name
    // goes on to Update.
    if (nodeName.empty()) {
      auto generated = driver::kubernetes::util::GenerateNodeName(name, txn);
      if (!generated.ok()) return generated.error();
      nodeName = *generated;
    }
    ep = kubernetesEndpoint(name, nodeName);
  } else if (driverName == "remote") {
    ep = !in.Endpoint.empty() ? in.Endpoint : craftmillHost;
    if (ep.empty()) return base::Error::New("no remote endpoint provided");
    NORVAK_RETURN_IF_ERROR(driver::remote::IsValidEndpoint(ep));
    setEp = true;
  } else if (driverName == "cloud") {
    if (in.Endpoint.empty()) return base::Error::New("no endpoint (builder) provided");
    // The cloud nodes take their endpoints from the instances below; this value only has to be
    // non-empty for the Use step at the end.
    ep = "cloud://" + in.Endpoint;
  } else if (!in.Endpoint.empty()) {
    auto v = validateEndpoint(cli, in.Endpoint);
    if (!v.ok()) return v.error();
    ep = *v;
    setEp = true;
  } else {
    if (cli.CurrentContext() == "default" && cli.NorvakEndpoint().TLS.has_value()) {
      return base::Error::New(
          "could not create a builder instance with TLS data loaded from environment. Please use `norvak context create "
          "<context-name>` to create a context for current environment and then create a builder instance with context "
          "set to <context-name>");
    }
    auto current = util::norvakutil::GetCurrentEndpoint(cli);
    if (!current.ok()) return current.error();
    ep = *current;
  }

  if (driverName == "cloud") {
    auto instances = driver::cloud::GetBuilderInstances(ctx, in.Endpoint, driverOpts->value_or(std::map<std::string, std::string>{}));
    if (!instances.ok()) return base::Wrap(instances.error(), "unknown builder");
    // The first instance follows the caller's append setting. The later ones must append, since
    // they join the nodes added before them.
    bool append = in.Append;
    for (const auto& inst : *instances) {
      NORVAK_RETURN_IF_ERROR(rec.Update(inst.Name, inst.Endpoint, {inst.Platform}, false, append, *flags, configFile, *driverOpts));
      append = true;
    }
  } else {
    NORVAK_RETURN_IF_ERROR(rec.Update(nodeName, ep, in.Platforms, setEp, in.Append, *flags, configFile, *driverOpts));
  }

  NORVAK_RETURN_IF_ERROR(txn.Save(rec));
  // From here on the record is on disk: any failure puts the store back as it was.
  auto rollback = [&](base::Error cause) -> base::Error {
    // If the rollback itself fails, its error replaces the cause, because the store no longer
    // matches the earlier state.
    base::Error err = kept ? txn.Save(*kept) : txn.Remove(rec.Name);
    if (err) return base::Errorf("could not rollback to previous state: %s", err.Message());
    return cause;
  };

  auto b = New(cli, {WithName(rec.Name), WithStore(txn), WithSkippedValidation()});
  if (!b.ok()) return rollback(b.error());
  auto [limited, cancel] = base::WithTimeout(ctx, kCreateLoadTimeout);
  // Releases the time limit on every way out of the function.
  base::ScopedCancel cancelLimit(cancel);
  // With data, the engines are really asked, so one that does not answer shows up here.
  auto nodes = (*b)->LoadNodes(limited, {WithData()});
  if (!nodes.ok()) return rollback(nodes.error());
  // LoadNodes succeeds even when single nodes fail, so each node's own error has to be looked at;
  // the first in order is reported.
  auto failed = std::find_if(nodes->begin(), nodes->end(), [](const Node& n) { return bool(n.Err); });
  if (failed != nodes->end()) {
    // Nodes cut short by the limit fail for it: the loading as a whole ran out of time.
    if (auto expired = limited.Err()) return rollback(expired);
    return rollback(base::Errorf("failed to initialize builder %s (%s): %s", rec.Name, failed->node.Name, failed->Err.Message()));
  }

  // The builder becomes the current one for the endpoint in use now, which need not be the
  // endpoint of its own nodes.
  if (in.Use && !ep.empty()) {
    auto current = util::norvakutil::GetCurrentEndpoint(cli);
    if (!current.ok()) return current.error();
    NORVAK_RETURN_IF_ERROR(txn.SetCurrent(*current, rec.Name, false, false));
  }
  return *b;
}

}  // namespace norvak::buildplugin::builder
