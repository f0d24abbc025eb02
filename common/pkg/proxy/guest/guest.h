// Pieces of the engine-API routers that run inside the VM: bind parsing, the build approver,
// the runtime choice, the hiding of secret mounts and the command approver's router step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/sealcell/norvak-socket-cmd-approver/approver.h"
#include "engineclient/api/types/container/config.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/container/hostconfig.h"
#include "engineclient/api/types/mount/mount.h"

namespace norvak::proxy::guest {

namespace container = engineclient::api::types::container;

// One entry of a container's binds: "source:target[:options]".
base::Result<engineclient::api::types::mount::Mount> parseBind(std::string_view spec);

// Reads the isolation-mode switch afresh for every call.
using SealcellGetter = std::function<base::Result<bool>(const base::Context&)>;

// Refuses builds that the isolation mode does not allow.
class BuildApprover : public RequestRewriter {
 public:
  explicit BuildApprover(SealcellGetter settingsGetter) : settingsGetter_(std::move(settingsGetter)) {}
  base::Error RequestRewrite(Request& r) override { return Approve(r); }
  base::Error Approve(const Request& r) const;

 private:
  SealcellGetter settingsGetter_;
};

class RuntimeRewriter {
 public:
  virtual ~RuntimeRewriter() = default;
  // r is the create request, for where it came in from.
  virtual void RewriteRuntime(const Request& r, container::HostConfig& hc, container::Config& cfg) = 0;
};

// Whether the request came in through a way that only the system's own components use
// (decided from the connection, never from the request's content).
using TrustedCallerFunc = std::function<bool(const Request&)>;

// Moves ordinary containers to the isolation runtime while the isolation mode is on. The
// system's own containers keep the plain runtime, but only when a trusted caller creates
// them: any client can set their labels.
class runtimeRewriter : public RuntimeRewriter {
 public:
  runtimeRewriter(SealcellGetter settingsGetter, TrustedCallerFunc trustedCaller = nullptr)
      : settingsGetter_(std::move(settingsGetter)), trustedCaller_(std::move(trustedCaller)) {}
  void RewriteRuntime(const Request& r, container::HostConfig& hc, container::Config& cfg) override;

 private:
  SealcellGetter settingsGetter_;
  TrustedCallerFunc trustedCaller_;
};

// The CRI shim's containers always run on the plain runtime.
class criNorvakdRuntimeRewriter : public RuntimeRewriter {
 public:
  void RewriteRuntime(const Request& r, container::HostConfig& hc, container::Config& cfg) override;
};

// Hides the secret mounts from container inspection answers.
class secretsMountRewriter : public ResponseRewriter {
 public:
  base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse& resp, Body body) override;
  static void hideJfsMounts(container::InspectResponse& info);
};

// The command approver as the container-socket router's request step.
class NorvakSocketCmdApprover : public RequestRewriter {
 public:
  NorvakSocketCmdApprover(SealcellGetter settingsGetter,
                          std::shared_ptr<sealcell::norvak_socket_cmd_approver::NorvakSocketCmdApprover> approver)
      : settingsGetter_(std::move(settingsGetter)), sealcellApprover_(std::move(approver)) {}
  base::Error Init() { return sealcellApprover_->Init(); }
  base::Error RequestRewrite(Request& r) override { return Approve(r); }
  base::Error Approve(const Request& r) const;

 private:
  SealcellGetter settingsGetter_;
  std::shared_ptr<sealcell::norvak_socket_cmd_approver::NorvakSocketCmdApprover> sealcellApprover_;
};

// The main router's first step of a container create: gives the container the secrets its
// labels ask for, fetched by name from the secrets service ("JfsClient" on `jfsSocket`).
std::shared_ptr<RequestRewriter> NewSecretRewriter(const std::string& jfsSocket = "/run/guest-services/jfs.sock");

}  // namespace norvak::proxy::guest
