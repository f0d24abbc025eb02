// A cluster's creation: the provider's check, the options completed, the name checked, the
// nodes provisioned, the steps run, and the credentials merged into the user's kubeconfig. A
// failure before the export deletes what was made unless the caller keeps it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "kubeclusters/pkg/cluster/internal/providers/provider.h"
#include "kubeclusters/pkg/internal/apis/config/types.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::internal::create {

struct ClusterOptions {
  std::optional<pkg::internal::apis::config::Cluster> Config;
  std::string NameOverride;
  std::string NodeImage;
  bool Retain = false;
  base::Duration WaitForReady{0};
  std::string KubeconfigPath;
  bool StopBeforeSettingUpKubernetes = false;
  bool DisplayUsage = false;
  bool DisplaySalutation = false;
};

// Ends early, with ctx's error, once ctx is done.
base::Error Cluster(const base::Context& ctx, log::Logger& logger, providers::Provider& p, ClusterOptions& opts);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::create
