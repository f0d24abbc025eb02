/*
 * Takes creation from raw options to an exported kubeconfig as one straight sequence in which the
 * first error ends the run. Provider, options and name are checked before anything is made, so
 * those failures return without clean-up. From provisioning through the last step, a failure runs
 * one shared clean-up closure; from the export on, the nodes stay. The options are completed in
 * place, and later stages read the configuration by reference from them. Node work is a list of
 * actions executed in order against one shared context.
 */
#include "kubeclusters/pkg/cluster/internal/create/create.h"

#include <chrono>
#include <random>

#include "base/format.h"
#include "kubeclusters/pkg/cluster/internal/create/actions/actions.h"
#include "kubeclusters/pkg/cluster/internal/deletecluster/delete.h"
#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "kubeclusters/pkg/exec/exec.h"
#include "kubeclusters/pkg/internal/apis/config/encoding/load.h"
#include "kubeclusters/pkg/internal/cli/status.h"

namespace norvak::kubeclusters::pkg::cluster::internal::create {
namespace {

namespace config = pkg::internal::apis::config;

constexpr const char* kRootlessGuide = "https://kubox.norvak.io/docs/user/rootless/";
constexpr const char* kQuickStart = "https://kubox.norvak.io/docs/user/quick-start/";
constexpr const char* kCommunity = "https://kubox.norvak.io/#community";

base::Error checkProvider(providers::Provider& p) {
  auto info = p.Info();
  if (!info.ok()) return info.error();
  // A provider that is not rootless passes here, without a look at its cgroup or limit fields.
  if (!info->Rootless) return {};
  if (!info->Cgroup2) return errors::New(std::string("running kubox with rootless provider requires cgroup v2, see ") + kRootlessGuide);
  // One missing limit of the three is enough to refuse. The cgroup version is tested first, so a
  // host without v2 hears about that and not about delegation.
  if (!info->SupportsMemoryLimit || !info->SupportsPidsLimit || !info->SupportsCPUShares) {
    return errors::New(std::string("running kubox with rootless provider requires setting systemd property \"Delegate=yes\", see ") +
                       kRootlessGuide);
  }
  return {};
}

// Changes the caller's options. On success opts.Config holds a value, which Cluster and logUsage
// dereference without testing.
base::Error fixupOptions(ClusterOptions& opts) {
  if (!opts.Config) {
    auto loaded = config::encoding::Load("");
    if (!loaded.ok()) return loaded.error();
    opts.Config = *loaded;
  }
  // Both overrides go in before SetDefaultsCluster, so defaults are worked out over the final name
  // and images.
  if (!opts.NameOverride.empty()) opts.Config->Name = opts.NameOverride;
  if (!opts.NodeImage.empty()) {
    for (auto& n : opts.Config->Nodes) n.Image = opts.NodeImage;
  }
  config::SetDefaultsCluster(*opts.Config);
  return {};
}

// A failed listing also stops the creation, since it can't show that the name is free.
base::Error alreadyExists(providers::Provider& p, const std::string& name) {
  auto ns = p.ListNodes(name);
  if (!ns.ok()) return ns.error();
  if (!ns->empty()) return errors::Errorf("node(s) already exist for a cluster with the name %q", name);
  return {};
}

void logUsage(log::Logger& logger, const ClusterOptions& opts) {
  const std::string context = kubeconfig::KeyForCluster(opts.Config->Name);
  std::string command = "kubectl cluster-info --context " + context;
  // Quoted for the shell, so the printed command can be pasted even when the path has spaces.
  // Without a path the flag is left out.
  if (!opts.KubeconfigPath.empty()) command += " --kubeconfig " + exec::ShellQuote(opts.KubeconfigPath);
  logger.V(0).Infof("Set kubectl context to \"%s\"", context);
  logger.V(0).Info("You can now use your cluster with:\n\n" + command);
}

void logSalutation(log::Logger& logger) {
  const std::string salutations[] = {
      "Have a nice day! \U0001F44B",
      "Thanks for using kubox! \U0001F60A",
      std::string("Not sure what to do next? \U0001F605  Check out ") + kQuickStart,
      std::string("Have a question, bug, or feature request? Let us know! ") + kCommunity + " \U0001F642",
  };
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  logger.V(0).Info("");
  // The bounds are inclusive and must follow the array: four salutations, indexes 0 to 3.
  logger.V(0).Info(salutations[std::uniform_int_distribution<size_t>(0, 3)(rng)]);
}

}  // namespace

base::Error Cluster(const base::Context& ctx, log::Logger& logger, providers::Provider& p, ClusterOptions& opts) {
  if (auto err = checkProvider(p)) return err;
  if (auto err = fixupOptions(opts)) return err;
  // Refers into opts.Config, so that optional must not be reset or replaced below this line.
  const config::Cluster& cfg = *opts.Config;
  if (auto err = alreadyExists(p, cfg.Name)) return err;
  // Only a warning: 50 characters pass silently, 51 are logged, and both go on to validation.
  if (cfg.Name.size() > 50) {
    logger.Warnf("cluster name %q is probably too long, this might not work properly on some systems", cfg.Name);
  }
  if (auto err = config::Validate(cfg)) return err;

  auto status = pkg::internal::cli::StatusForLogger(logger);
  logger.V(0).Infof("Creating cluster %q ...\n", cfg.Name);
  // What a failure leaves behind goes, unless the caller keeps it to look at; the clean-up's
  // own failure must not hide the cause, which is what the caller gets.
  auto cleanup = [&] {
    if (!opts.Retain) deletecluster::Cluster(logger, p, cfg.Name, opts.KubeconfigPath).IgnoreError();
  };
  // Provisioning can fail with some nodes already made, so its failure is cleaned up like that of
  // a step.
  if (auto err = p.Provision(ctx, status, cfg)) {
    cleanup();
    return err;
  }

  // The order matters: kubeadm init reads the file that the configuration step writes, and joining
  // needs the authority that init creates.
  std::vector<actions::ActionPtr> steps;
  steps.push_back(actions::NewLoadBalancer());
  steps.push_back(actions::NewConfig());
  if (!opts.StopBeforeSettingUpKubernetes) {
    steps.push_back(actions::NewKubeadmInit(cfg.Networking.KubeProxyMode == "none"));
    if (!cfg.Networking.DisableDefaultCNI) steps.push_back(actions::NewInstallCNI());
    steps.push_back(actions::NewInstallStorage());
    steps.push_back(actions::NewKubeadmJoin());
    steps.push_back(actions::NewWaitForReady(opts.WaitForReady));
  }
  actions::ActionContext actx(logger, status, cfg, p);
  for (auto& step : steps) {
    if (auto err = step->Execute(actx)) {
      cleanup();
      return err;
    }
  }
  // No kubeadm init has run, so there are no credentials to export; usage and salutation are
  // skipped too.
  if (opts.StopBeforeSettingUpKubernetes) return {};

  // The node's kubeconfig can lag a moment behind kubeadm; the cluster stays either way.
  static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1),
                                                          std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  base::Error exported;
  for (auto pause : kPauses) {
    // True means ctx ended during the pause, which ends the retries with its error.
    if (ctx.WaitFor(pause)) return errors::Wrap(ctx.Err(), "failed to export kubeconfig");
    exported = kubeconfig::Export(p, cfg.Name, opts.KubeconfigPath, true);
    if (!exported) break;
  }
  // Holds the last attempt's error, after up to four attempts with pauses of 0, 1, 50 and 100 ms
  // between them.
  if (exported) return exported;
  if (opts.DisplayUsage) logUsage(logger, opts);
  if (opts.DisplaySalutation) logSalutation(logger);
  return {};
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::create
