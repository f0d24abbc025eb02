// The engine-API routers that run inside the VM: the main one in front of the engine's raw
// socket, the one of the engine socket that containers bind-mount, and the CRI shim's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/pkg/proxy/guest/guest.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/lock/lock.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/sealcell/mount-approver/approver.h"

namespace norvak::proxy::guest {

// What the guest routers read of their configuration; each router keeps its own copy.
struct RouterConfig {
  std::shared_ptr<proxy::Dialer> Dialer;
  // Present: container starts, build sessions and builds wait while it is locked.
  std::shared_ptr<lock::Handler> RouteLocker;
  // Main and CRI shim: rewrite the binds and mounts of creates, in order.
  std::vector<std::shared_ptr<MountRewriter>> MountRewriters;
  // Main: approves the mounts of container and service creates.
  std::shared_ptr<proxy::MountApprover> MountApprover;
  // Main.
  std::vector<std::shared_ptr<LabelInjector>> LabelsInjectors;
  std::shared_ptr<proxy::PortsRewriter> PortsRewriter;
  // Main and CRI shim: chooses the runtime of created containers.
  std::shared_ptr<guest::RuntimeRewriter> RuntimeRewriter;
  // Main: the first step of a container create (adds the secrets the container asks for).
  std::shared_ptr<RequestRewriter> SecretRewriter;
  // Main: present, "/images/load" goes through it.
  std::shared_ptr<RequestRewriter> ImageLoadApprover;
  // Main: present, "/build" and "/build/prune" go through it.
  std::shared_ptr<RequestRewriter> BuildApprover;
  // Container socket: present, every request is approved or refused as a whole first.
  std::shared_ptr<RequestRewriter> NorvakSocketCmdApprover;
  // Main: engine connections kept open for later requests without a body; 0: one per request.
  size_t IdleEngineConnections = 0;
};

Handler NewRouterGuest(RouterConfig cfg);
Handler NewRouterGuestContainerNorvakSocket(RouterConfig cfg);
Handler NewRouterGuestCriNorvakdSocket(RouterConfig cfg);

// A mount approver that may answer with the image pinned to the digest it approved; the
// create route writes that image into the body the engine gets.
class ImagePinner {
 public:
  virtual ~ImagePinner() = default;
  // The image pinned while approving r, once (later calls answer nothing).
  virtual std::optional<std::string> TakePinnedImage(const Request& r) = 0;
};

// The isolation mode's engine-socket check, with the image it may pin.
using ImageMountCheck = std::function<base::Error(std::string& image, const std::vector<std::string>& sources)>;

struct PinningMountApproverConfig {
  // Whether the isolation mode is on, read afresh for each request.
  SealcellGetter IsolationEnabled;
  ImageMountCheck IsAllowed;
  // Callers the proxy vouches for from the connection skip the check; optional.
  TrustedCallerFunc TrustedCaller;
};

// Keeps each pin until the create route takes it, so it serves the guest routers' create route
// only (the host router's create route takes no pins).
class PinningMountApprover : public proxy::MountApprover, public ImagePinner {
 public:
  explicit PinningMountApprover(PinningMountApproverConfig cfg) : cfg_(std::move(cfg)) {}
  base::Error Approve(const base::Context& ctx, const MountApproval& a) override;
  std::optional<std::string> TakePinnedImage(const Request& r) override;

 private:
  PinningMountApproverConfig cfg_;
  std::mutex mu_;
  std::map<const Request*, std::string> pinned_;
};

// The isolation mode's engine-socket mount approver as the main router's mount approver.
std::shared_ptr<PinningMountApprover> NewSealcellMountApprover(
    SealcellGetter isolationEnabled, std::shared_ptr<sealcell::mount_approver::MountApprover> approver,
    TrustedCallerFunc trustedCaller = nullptr);

}  // namespace norvak::proxy::guest
