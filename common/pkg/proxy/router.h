// The engine API router: chooses by path alone which pass-through serves a request, wraps
// every request in the proxy's middlewares (the proxy lock, the engine-API cache, the
// notifications of API calls), answers the proxy's own ping and sends every other path to
// the engine unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/answers.h"
#include "common/pkg/proxy/lock/lock.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/proxy/proxy_settings.h"
#include "common/pkg/proxy/start.h"
#include "common/pkg/proxy/usage.h"
#include "common/pkg/version/version.h"

namespace norvak::proxy {

using Middleware = std::function<Handler(Handler next)>;
using GetSettingsFunc = std::function<Settings()>;

// Told before and after each counted API call (the idle monitor).
class OnAPICall {
 public:
  virtual ~OnAPICall() = default;
  virtual base::Error ApiCallStart(const base::Context& ctx, const std::string& method, const std::string& host,
                                   const std::string& path, const std::string& raw_query,
                                   const std::string& user_agent) = 0;
  virtual base::Error ApiCallStop(const base::Context& ctx, const std::string& method, const std::string& host,
                                  const std::string& path, const std::string& raw_query,
                                  const std::string& user_agent) = 0;
};

// Told of build-engine sessions, which keep the engine busy for a while.
class OnTimedActivity {
 public:
  virtual ~OnTimedActivity() = default;
  virtual base::Error Notify(const base::Context& ctx, base::Duration d, const std::string& name) = 0;
};

struct RouterConfig {
  std::shared_ptr<proxy::Dialer> Dialer;
  // Rewrite binds, mounts and bind-volume devices of creates, in order.
  std::vector<std::shared_ptr<MountRewriter>> MountRewriters;
  // Approves every mount of container, service and volume creates; optional.
  std::shared_ptr<proxy::MountApprover> MountApprover;
  // Turns requested host port bindings into bindings the engine can serve; optional.
  std::shared_ptr<proxy::PortsRewriter> PortsRewriter;
  // Chooses the runtime of created containers; optional.
  std::shared_ptr<proxy::RuntimeRewriter> RuntimeRewriter;
  std::vector<std::shared_ptr<LabelInjector>> LabelsInjectors;
  // Consulted before every container start.
  std::vector<std::shared_ptr<VolumeApprover>> VolumeApprovers;
  std::vector<std::shared_ptr<VolumeSharer>> VolumeSharers;
  // Checks that a starting container's host ports are free; optional.
  std::shared_ptr<ports::Approver> PortApprover;
  // Published ports, shown in container inspects; optional.
  std::shared_ptr<proxy::ExposedPortLister> ExposedPortLister;
  // The product's versions, for the platform name in "/version"; none: "/version" unchanged.
  std::shared_ptr<version::Loader> Versions;
  // The product's CLI API address ("npipe://..."), shown in "/info"; empty: "/info" unchanged.
  std::string CliApiEndpoint;
  // Where usage counts go; none: nothing is counted.
  std::shared_ptr<proxy::UsageListener> UsageListener;
  // Reads the request rewriting settings afresh at each use.
  GetSettingsFunc GetSettings;
  // Present: container starts, exec starts and build sessions wait while it is locked.
  std::shared_ptr<lock::Handler> RouteLocker;
  std::vector<std::shared_ptr<OnAPICall>> OnAPICalls;
  std::shared_ptr<proxy::OnTimedActivity> OnTimedActivity;
  // The engine-API cache that answers while the engine is paused; optional.
  Middleware OfflineCacher;
  // Approves image loads; present: "/images/load" gets its own route.
  std::shared_ptr<RequestRewriter> ImageLoadApprover;
  // Approves image builds ("/build", "/build/prune"); optional.
  std::shared_ptr<RequestRewriter> BuildApprover;
  // Approves image pulls ("/images/create"); optional.
  std::shared_ptr<RequestRewriter> PullApprover;
  // Engine connections kept open for later requests without a body, closed with the router;
  // none: one per request. Shared with the owner, who empties it when the engine may be gone.
  std::shared_ptr<IdleEngineConns> KeptEngineConnections;
};

// The router's handler and the function that stops it: afterwards requests get 200 with an
// empty body and never reach the engine.
std::pair<Handler, base::CancelFunc> NewRouter(const base::Context& ctx, RouterConfig cfg);

// The path as the router cleans it: Go's path.Clean, keeping a trailing slash.
std::string CleanPath(std::string_view p);

// The path without a leading "/v<digits and dots>" API version, or nothing.
std::optional<std::string_view> Unversioned(std::string_view path);

}  // namespace norvak::proxy
