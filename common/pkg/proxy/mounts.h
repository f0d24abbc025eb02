// Bind mounts of create requests: every bind, structured mount and bind-volume device passes a
// chain of mount rewriters (host paths to VM paths, the engine socket to a proxied socket) and
// then the mount approver; what the client asked for is kept in labels so that answers can
// show the client its own paths again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/backend/secrets/secrets.h"
#include "common/pkg/proxy/jsonedit.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/proxy/proxy_settings.h"

namespace norvak::proxy {

// Labels that keep what the client sent: prefix + "/" + position + "/Source" (or "/Target",
// "/SourceKind"), and the device of a local bind volume.
inline constexpr std::string_view kBindsLabelPrefix = "com.norvak.desktop.binds";
inline constexpr std::string_view kMountsLabelPrefix = "com.norvak.desktop.mounts";
inline constexpr std::string_view kVolumeDeviceLabel = "com.norvak.desktop.volume.device";

struct Mount {
  std::string Type;  // "bind", "volume", ...
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::string Consistency;
  // Present when the mount has bind options.
  std::optional<std::string> Propagation;
};

// What the new source of a rewritten mount is; also the key of the usage mount counters.
using RewriteMountSourceKind = std::string;
inline constexpr std::string_view kSourceKindSocketProxied = "norvakSocketProxied";
inline constexpr std::string_view kSourceKindSocketRaw = "norvakSocketRaw";
inline constexpr std::string_view kSourceKindHostFile = "hostFile";

struct RewriteMountResult {
  // None: the rewriter leaves the mount to the next one.
  std::optional<proxy::Mount> Mount;
  RewriteMountSourceKind SourceKind;
  // No later rewriter of the chain sees this mount.
  bool Stop = false;
};

class MountRewriter {
 public:
  virtual ~MountRewriter() = default;
  virtual base::Result<RewriteMountResult> RewriteMount(const base::Context& ctx, const Mount& m) = 0;
};

// Whether a local volume's mount options make it a bind of its device ("bind" or "rbind" among
// the comma-separated options): the engine mounts such a device path as a host folder.
bool IsBindVolume(const std::string& driver, const jsonedit::Value& opts);

// A bind text ("src:dst[:mode]", with an optional drive letter) as a mount.
base::Result<Mount> ParseBind(std::string_view bind);
// The bind text of a mount: source:target[:consistency unless "default"][:propagation].
std::string BindText(const Mount& m);

// What an approver is asked about: every host path the request would have the engine mount,
// as it will reach the engine (binds, structured mounts, service mounts and bind-volume devices).
struct MountApproval {
  // The container configuration of a create request; null for volumes and services.
  const jsonedit::Value* Config = nullptr;
  std::vector<Mount> Mounts;
  const Request* Req = nullptr;
};

class MountApprover {
 public:
  virtual ~MountApprover() = default;
  // An error refuses the request; one that begins "No such image:" is answered with 404.
  virtual base::Error Approve(const base::Context& ctx, const MountApproval& a) = 0;
};

// The approver of the container-isolation mode. Labels do not exempt a container: any client can
// set them. Only a caller the proxy itself vouches for (TrustedCaller, from where the request came
// in, never from its content) skips the check.
struct IsolationMountApproverConfig {
  // Whether the isolation mode is on, read afresh for each request.
  std::function<base::Result<bool>(const base::Context&)> IsolationEnabled;
  // The isolation mode's verdict on the mounts.
  std::function<base::Error(const MountApproval&)> IsAllowed;
  // Optional.
  std::function<bool(const Request&)> TrustedCaller;
};
std::shared_ptr<MountApprover> NewIsolationMountApprover(IsolationMountApproverConfig cfg);

// The engine socket, under any of the names clients mount it by, becomes the proxied socket.
std::shared_ptr<MountRewriter> NewEngineSocketRewriter(std::function<Settings()> get_settings,
                                                       std::string socket_path,
                                                       std::string isolation_socket_path);

// The Windows-containers engine: bind sources must lie inside one of the allowed folders.
std::shared_ptr<MountRewriter> NewWCOWMountValidator(std::vector<std::string> allowed);

// Adds labels to a created container.
class LabelInjector {
 public:
  virtual ~LabelInjector() = default;
  virtual std::map<std::string, std::string> LabelsToInject(const jsonedit::Value& host_config,
                                                            const jsonedit::Value& config) = 0;
};

class PortsRewriter {
 public:
  virtual ~PortsRewriter() = default;
  // Changes the create request's host and container configuration in place.
  virtual base::Error RewritePorts(jsonedit::Value& host_config, jsonedit::Value& config) = 0;
};

// Chooses the runtime of a created container; may change both configurations.
class RuntimeRewriter {
 public:
  virtual ~RuntimeRewriter() = default;
  virtual void RewriteRuntime(const Request& r, jsonedit::Value& host_config, jsonedit::Value& config) = 0;
};

// The store of the secrets a container may ask for by label.
class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual base::Result<backend::secrets::StoredSecret> GetJfsSecret(const base::Context& ctx,
                                                                    const std::string& name) = 0;
};

// Gives a created container the secrets its labels ask for, as read-only files the VM serves
// under /run/jfs; a secret's value never travels in the request.
class SecretRewriter {
 public:
  explicit SecretRewriter(std::shared_ptr<proxy::Secrets> secrets) : secrets_(std::move(secrets)) {}
  // An error refuses the create.
  base::Error ProcessLabels(const base::Context& ctx, jsonedit::Value& host_config, const jsonedit::Value& config);

 private:
  std::shared_ptr<proxy::Secrets> secrets_;
};

struct CreateRewriterConfig {
  std::vector<std::shared_ptr<MountRewriter>> MountRewriters;
  std::shared_ptr<proxy::MountApprover> MountApprover;
  std::shared_ptr<proxy::PortsRewriter> PortsRewriter;
  // Optional.
  std::shared_ptr<proxy::RuntimeRewriter> RuntimeRewriter;
  std::vector<std::shared_ptr<LabelInjector>> LabelsInjectors;
  // Optional.
  std::shared_ptr<proxy::SecretRewriter> SecretRewriter;
};

// "/containers/create".
std::shared_ptr<RequestRewriter> NewContainerCreateRewriter(CreateRewriterConfig cfg);
// "/services/create" and "/services/{name}/update".
std::shared_ptr<RequestRewriter> NewServiceCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                          std::shared_ptr<MountApprover> approver);
// "/volumes/create".
std::shared_ptr<RequestRewriter> NewVolumeCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                         std::shared_ptr<MountApprover> approver);

// The engine's own API: "/libpod/containers/create" and "/libpod/pods/create".
std::shared_ptr<RequestRewriter> NewLibpodCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                         std::shared_ptr<MountApprover> approver);
// "/libpod/volumes/create".
std::shared_ptr<RequestRewriter> NewLibpodVolumeCreateRewriter(std::vector<std::shared_ptr<MountRewriter>> rewriters,
                                                               std::shared_ptr<MountApprover> approver);

// The request with a new body.
void ReplaceBody(Request& r, std::string body);

}  // namespace norvak::proxy
