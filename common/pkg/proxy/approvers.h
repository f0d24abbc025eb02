// Approvers of image pulls, builds and image loads: the organisation's registry policy and the
// settings of the container-isolation mode can refuse them before the engine sees a byte.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/proxy/passthrough.h"

namespace norvak::proxy {

class PullApprover {
 public:
  virtual ~PullApprover() = default;
  // registry: the registry host without its port; an error refuses the pull.
  virtual base::Error Approve(const std::string& registry) = 0;
};

// "/images/create": asks the approver about the registry of "fromImage"; imports pass.
std::shared_ptr<RequestRewriter> NewPullRewriter(std::shared_ptr<PullApprover> approver);

// The registry host of an image pull's query, or "not an image pull".
base::Result<std::string> PullRegistry(const std::string& raw_query);

// The settings the build and load approvers read, fetched afresh for each request.
struct ApproverSettings {
  bool ContainerIsolation = false;
  bool BlockNorvakLoad = false;
};
using ApproverSettingsGetter = std::function<base::Result<ApproverSettings>(const base::Context&)>;

// "/build" and "/build/prune".
std::shared_ptr<RequestRewriter> NewBuildApprover(ApproverSettingsGetter settings);
// "/images/load".
std::shared_ptr<RequestRewriter> NewImageLoadApprover(ApproverSettingsGetter settings);

}  // namespace norvak::proxy
