// Judging and stopping the cluster from outside Kubernetes: its pods are containers of the
// VM's engine and its node programs are processes of the VM.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/container/container.h"
#include "osmason/pkg/init/pkg/kubernetes/config.h"

namespace norvak::osmason::init::kubernetes {

class containerReader {
 public:
  virtual ~containerReader() = default;
  virtual base::Result<std::vector<engineclient::api::types::container::Summary>> ContainerList(
      const base::Context& ctx, const engineclient::api::types::container::ListOptions& options) = 0;
};

struct healthChecker {
  std::function<base::Result<std::shared_ptr<containerReader>>()> newReader;
  base::Duration interval = std::chrono::seconds(1);

  // Returns once every wanted key=value label is on a running system container.
  base::Error waitForSystemPods(const base::Context& ctx, const std::vector<std::string>& labels) const;
  base::Result<bool> checkForSystemPods(const base::Context& ctx, const std::map<std::string, std::string>& wanted) const;
};

// Checks on the engine of the configuration, each through a client whose requests end after
// one second.
healthChecker newHealthChecker(const Config& cfg);

// key=value texts as a map from the value to the key.
base::Result<std::map<std::string, std::string>> parseLabelsWithValue(const std::vector<std::string>& labels);

// Stops and removes every container of a pod, running or not.
base::Error stopRunningKubernetesContainers(const base::Context& ctx, const Config& cfg);

// The processes whose name is one of names, in the table's order.
base::Result<std::vector<Process>> matchProcesses(const Config& cfg, const std::vector<std::string>& names);
base::Error killProcesses(const Config& cfg, const std::vector<std::string>& names);

// Polls until every path can be looked at; fails when timeout elapses first.
base::Error waitForFiles(const base::Context& ctx, const std::vector<std::string>& paths, base::Duration timeout,
                         base::Duration interval);

// Whether the cgroup hierarchy below root is the unified one.
base::Result<bool> isCgroupV2(const Config& cfg);

}  // namespace norvak::osmason::init::kubernetes
