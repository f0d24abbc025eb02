/*
 * Registers containers' host binds with a gRPC volume service on a named pipe and locks the host
 * folders that nested mounts occupy. Add, Remove and List first look at the settings and then take
 * their connection from client(), which keeps one under m_ and replaces it when the choice between
 * corehost and libkrun changes. A move to libkrun first removes what corehost still holds.
 * Requests go through call(), which limits their time, and Add and Approve share one test for what
 * comes from the host: Add logs a refusal, Approve returns it.
 */
#include "common/pkg/volumesharer/volumesharer.h"

#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::volumesharer {

// The stub makes the calls; target only names the service in log lines.
struct grpcfuseClient::volumeShareClient {
  std::unique_ptr<pb::VolumeShare::Stub> stub;
  std::string target;
};

namespace {

logger::ComponentLogger log() { return logger::Component("volumesharer"); }

constexpr const char* kNamespace = "norvak";

// With folder P, prefix "it-" and name "x" the result is P\it-x.
std::string hostServicePipe(const std::string& name) {
  return paths::HostServiceSockets().pipeDir + "\\" + paths::IntegrationTestPrefix() + name;
}

base::Result<std::shared_ptr<grpcfuseClient::volumeShareClient>> newVolumeClient(const std::string& address,
                                                                                 const std::string& target) {
  auto addr = grpcfuse::ParseAddr(address);
  if (!addr.ok()) return base::Errorf("parsing volume server address %s: %w", address, addr.error());
  auto conn = grpcfuse::DialGRPC(addr->Network(), addr->String());
  if (!conn.ok()) return base::Errorf("connecting to volume server on %s: %w", addr->String(), conn.error());
  auto c = std::make_shared<grpcfuseClient::volumeShareClient>();
  // The stub shares ownership of the channel, so the connection outlives conn.
  c->stub = pb::VolumeShare::NewStub(*conn);
  c->target = target;
  return c;
}

// One registration call: it waits for the pipe, but only as long as the caller's context or,
// without a deadline there, kRegistrationWithin.
template <typename Call>
grpc::Status call(const base::Context& ctx, Call&& fn) {
  // Shared with the callback below, so that the context still exists if the caller's cancellation
  // runs while this function is returning.
  auto cc = std::make_shared<grpc::ClientContext>();
  grpcfuse::WithCallOptions(*cc);
  const base::Time deadline = ctx.Deadline().value_or(base::Now() + kRegistrationWithin);
  // The cast changes the tick of the time point, not its clock, to the type that gRPC takes.
  cc->set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline));
  // Passes an early cancellation on to the running request; without it a cancelled caller would
  // wait until the deadline. fn has to block until the request is over, because stop() then
  // disarms the callback.
  auto stop = base::AfterFunc(ctx, [cc] { cc->TryCancel(); });
  grpc::Status st = fn(cc.get());
  stop();
  return st;
}

// Callers test st.ok() first, as this makes an error of any status. Code 14 with the text "pipe
// closed" reads "rpc error: code = 14 desc = pipe closed".
base::Error statusError(const grpc::Status& st) {
  return base::Errorf("rpc error: code = %d desc = %s", static_cast<int>(st.error_code()), st.error_message());
}

class noopApprover final : public Approver {
 public:
  base::Error Approve(const base::Context&, const std::vector<Volume>& volumes) override {
    log().Infof("noopApprover.Approve(%v)", volume::String(volumes));
    return {};
  }
};

// Owns the backend client and passes calls straight on, errors included.
class backendLocker final : public DirectoryLocker {
 public:
  explicit backendLocker(std::unique_ptr<backend::Client> c) : c_(std::move(c)) {}
  base::Error LockDirectory(const base::Context& ctx, const backend::locks::DirectoryLock& lock) override {
    return c_->LockDirectory(ctx, lock);
  }
  base::Error UnlockDirectories(const base::Context& ctx, const std::string& id) override {
    return c_->UnlockDirectories(ctx, id);
  }

 private:
  std::unique_ptr<backend::Client> c_;
};

}  // namespace

std::string ErrPathNotSharedText(const std::string& host) {
  return base::Sprintf(
      "\nThe path %s is not shared from the host and is not known to Norvak.\nYou can configure shared paths from "
      "Norvak -> Preferences... -> Resources -> File Sharing.\nSee %s for more info.",
      host, kFileSharingDocs);
}

std::shared_ptr<Approver> NewNoopApprover() { return std::make_shared<noopApprover>(); }

// Members are initialised in the order of their declaration, and pc_ reads settings_ after the
// parameter has been moved from. settings_ must therefore stay declared before pc_ in the class.
grpcfuseClient::grpcfuseClient(std::shared_ptr<DirectoryLocker> backend, pathcontroller::SettingsFunc settings,
                               bool devMode)
    : devMode_(devMode),
      settings_(std::move(settings)),
      pc_(std::make_shared<pathcontroller::DesktopPathController>(std::vector<std::string>{}, settings_, nullptr)),
      backend_(std::move(backend)) {}

// Unreadable settings count as off. The virtiofs flag is not enough alone: it needs libkrun or the
// virtualization framework beside it. The settings are read afresh on each call, so a change takes
// effect at the next one.
bool grpcfuseClient::sharingActive() const {
  auto s = settings_();
  if (!s.ok()) return false;
  return s->UseGrpcfuse || (s->UseVirtualizationFrameworkVirtioFS && (s->UseLibkrun || s->UseVirtualizationFramework));
}

// The lock is held through the whole switch, so other callers wait until the old registrations are
// gone. Nothing called from here may take m_ again, since std::mutex is not recursive. Callers get
// shared ownership and can finish with their client even if another thread replaces it.
base::Result<std::shared_ptr<grpcfuseClient::volumeShareClient>> grpcfuseClient::client() {
  std::lock_guard l(m_);
  auto s = settings_();
  if (!s.ok()) return s.error();
  const bool wantKrun = s->UseLibkrun && !devMode_;
  // Also true on the first call with libkrun on, when no client is held yet: corehost may have
  // registrations from an earlier process.
  if (wantKrun && (!volumeShareClient_ || !useLibKrun_)) {
    log().Info("switching to com.norvak.libkrun so removing stale corehost watches");
    // The background context has no deadline, so each request of the clean-up gets
    // kRegistrationWithin. If the clean-up fails the switch is given up and the next call tries
    // again.
    if (auto err = removeStaleBackendWatches(base::Context::Background())) {
      return base::Errorf("removing stale backend watches: %w", err);
    }
    auto c = newVolumeClient("npipe:" + hostServicePipe(""), "com.norvak.krun");
    if (!c.ok()) return base::Errorf("connecting to the volume registration service on com.norvak.krun: %w", c.error());
    volumeShareClient_ = *c;
  }
  if (!wantKrun && (!volumeShareClient_ || useLibKrun_)) {
    log().Info("switching to corehost");
    auto c = newVolumeClient("npipe:" + hostServicePipe("norvakVolume"), "corehost");
    if (!c.ok()) return base::Errorf("connecting to the volume registration service on corehost: %w", c.error());
    volumeShareClient_ = *c;
  }
  // Set only after success: the early returns above leave the old client and its flag matching
  // each other.
  useLibKrun_ = wantKrun;
  return volumeShareClient_;
}

// Connects to corehost separately and leaves the held client alone. One failure does not stop the
// loop: if the second of three containers fails, the first and third are still removed and the
// joined error is returned.
base::Error grpcfuseClient::removeStaleBackendWatches(const base::Context& ctx) {
  auto c = newVolumeClient("npipe:" + hostServicePipe("norvakVolume"), "corehost");
  if (!c.ok()) return base::Errorf("connecting to the volume registration service on corehost: %w", c.error());
  pb::ListRequest req;
  req.set_namespace_(kNamespace);
  pb::ListResponse resp;
  grpc::Status st = call(ctx, [&](grpc::ClientContext* cc) { return (*c)->stub->List(cc, req, &resp); });
  if (!st.ok()) return base::Errorf("listing volumes from backend: %w", base::Errorf("listing volumes: %w", statusError(st)));
  std::vector<base::Error> errs;
  for (const auto& e : resp.entries()) {
    if (base::Error err = remove(ctx, **c, e.containerid())) {
      errs.push_back(err);
    } else {
      log().Infof("removed stale backend watch for container %s", e.containerid());
    }
  }
  return base::Join(errs);
}

// False means there is nothing to share: no host path, or one of the VM's system paths. A refusal
// by the path controller becomes the text for the user, and other failures are wrapped.
base::Result<bool> grpcfuseClient::volumeIsFromHost(const Volume& v) const {
  const std::string& host = v.Host;
  if (host.empty() || volume::IsAllowedVMPath(host)) return false;
  // The controller gets the cleaned path, while the messages show the path as it was given.
  base::Error err = pc_->Approve(platform::WindowsClean(host));
  if (!err) return true;
  if (base::Is(err, base::ErrPermission)) return base::Error::New(ErrPathNotSharedText(host));
  return base::Errorf("approving %s: %w", host, err);
}

// Finds where a mount lies on the host when it sits inside another bind. With C:\Users\me\app at
// /app, a volume at /app/node_modules gives C:\Users\me\app\node_modules. The result is empty if
// no host bind holds it.
std::string grpcfuseClient::vmMountToHostPath(const Volume& v, const std::vector<Volume>& all) const {
  const Volume* best = nullptr;
  for (const auto& p : all) {
    // Leaves out v itself: a mount at / would otherwise count as lying inside itself.
    if (p.Destination == v.Destination) continue;
    // Whole elements: a bind at /app holds /app/node_modules, not /application.
    const bool holds = p.Destination == "/" || v.Destination.starts_with(p.Destination + "/");
    // The deepest holder wins, and of equals the first. The lengths are compared before the path
    // controller is asked, which spares needless checks.
    if (!holds || (best && best->Destination.size() >= p.Destination.size())) continue;
    auto fromHost = volumeIsFromHost(p);
    if (fromHost.ok() && *fromHost) best = &p;
  }
  if (!best) return "";
  // The rest keeps its leading slash in both cases, which becomes the separator. For a bind at /
  // nothing is cut: Host C:\data and /x/y give C:\data\x\y.
  std::string rest = v.Destination.substr(best->Destination == "/" ? 0 : best->Destination.size());
  return platform::WindowsClean(best->Host + base::ReplaceAll(rest, "/", "\\"));
}

// Only an existing directory is locked. An empty path means that the mount is not nested in a host
// bind, and a path that can't be queried is logged and skipped.
bool grpcfuseClient::shouldLockPath(const std::string& path) const {
  if (path.empty()) return false;
  auto attributes = platform::winfs::GetFileAttributes(path);
  if (!attributes.ok()) {
    log().Infof("unable to query host path %s so cannot lock it to prevent deletion: %v", path, attributes.error());
    return false;
  }
  return (*attributes & platform::winfs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

base::Error grpcfuseClient::Add(const base::Context& ctx, base::Time, const std::string& id, const std::string& name,
                                const std::vector<Volume>& volumes) {
  if (!sharingActive()) return {};
  pb::AddRequest req;
  req.set_namespace_(kNamespace);
  req.set_containerid(id);
  // Two separate questions are asked of each volume: whether it is itself a host bind to register,
  // and whether its mount point occupies a folder inside another one. A named volume can fail the
  // first and still need the lock.
  for (const auto& v : volumes) {
    auto fromHost = volumeIsFromHost(v);
    if (!fromHost.ok()) {
      log().Warnf("container %s is using a volume %s which is not shared from the host", id, v.String());
    } else if (*fromHost) {
      auto* b = req.add_volumes();
      b->set_hostpath(v.Host);
      b->set_mountpath(v.Destination);
    }
    const std::string nested = vmMountToHostPath(v, volumes);
    if (shouldLockPath(nested)) {
      // The lock carries the container ID, by which remove() later releases the container's locks
      // together.
      if (base::Error err = backend_->LockDirectory(ctx, {.ContainerId = id, .Path = nested})) {
        log().Warnf("failed to lock directory %s: %v", nested, err);
      }
    }
  }
  auto c = client();
  if (!c.ok()) {
    log().Errorf("getting client: %v", c.error());
    return {};
  }
  log().Infof("%s: registering container %s name %s with volumes %v", (*c)->target, id, name, volume::String(volumes));
  pb::AddResponse resp;
  // Sent even if no volume was added to the request, so a container with named volumes only is
  // listed as well.
  grpc::Status st = call(ctx, [&](grpc::ClientContext* cc) { return (*c)->stub->Add(cc, req, &resp); });
  if (!st.ok()) {
    log().Errorf("%s: registering container %s name %s with volumes %v: %v: caches in container will be out-of-sync",
                 (*c)->target, id, name, volume::String(volumes), statusError(st));
  }
  return {};
}

// Unlocking comes second, so the locks stay while the registration could not be removed. The
// client is a parameter because the clean-up runs this against corehost before the held client
// changes; it also runs under m_, so this must not call client().
base::Error grpcfuseClient::remove(const base::Context& ctx, volumeShareClient& c, const std::string& id) {
  pb::RemoveRequest req;
  req.set_namespace_(kNamespace);
  req.set_containerid(id);
  pb::RemoveResponse resp;
  grpc::Status st = call(ctx, [&](grpc::ClientContext* cc) { return c.stub->Remove(cc, req, &resp); });
  if (!st.ok()) return base::Errorf("removing volumes for container %s: %w", id, statusError(st));
  if (base::Error err = backend_->UnlockDirectories(ctx, id)) {
    return base::Errorf("unlocking directories for container %s: %w", id, err);
  }
  return {};
}

base::Error grpcfuseClient::Remove(const base::Context& ctx, base::Time, const std::string& id) {
  if (!sharingActive()) return {};
  auto c = client();
  if (!c.ok()) {
    log().Errorf("getting client: %v", c.error());
    return {};
  }
  if (base::Error err = remove(ctx, **c, id)) {
    log().Warnf("%s: unregistering container %s failed: %v", (*c)->target, id, err);
  } else {
    log().Infof("%s: container %s unregistered", (*c)->target, id);
  }
  return {};
}

// Unlike Add and Remove, this returns its failures. While sharing is off the list is empty and no
// connection is made.
base::Result<std::vector<std::string>> grpcfuseClient::List(const base::Context& ctx) {
  if (!sharingActive()) return std::vector<std::string>{};
  auto c = client();
  if (!c.ok()) return base::Errorf("getting client: %w", c.error());
  pb::ListRequest req;
  req.set_namespace_(kNamespace);
  pb::ListResponse resp;
  grpc::Status st = call(ctx, [&](grpc::ClientContext* cc) { return (*c)->stub->List(cc, req, &resp); });
  if (!st.ok()) return base::Errorf("listing volumes: %w", statusError(st));
  std::vector<std::string> ids;
  for (const auto& e : resp.entries()) ids.push_back(e.containerid());
  return ids;
}

base::Error grpcfuseClient::Approve(const base::Context&, const std::vector<Volume>& volumes) {
  log().Infof("grpcfuseClient.Approve(%v)", volume::String(volumes));
  // Stops at the first refused volume. Volumes without a host path pass, since only an error
  // refuses.
  for (const auto& v : volumes) {
    auto fromHost = volumeIsFromHost(v);
    if (!fromHost.ok()) return fromHost.error();
  }
  return {};
}

std::vector<std::shared_ptr<VolumeSharer>> NewSharers(const std::string&, const std::string& clientName,
                                                      pathcontroller::SettingsFunc settings, bool devMode) {
  auto s = settings();
  // The settings are read once here to decide whether there is a sharer. If they can't be read one
  // is made anyway, and it asks again at each call.
  if (s.ok() && s->WslEngineEnabled && !s->WslEnableGrpcfuse) return {};
  auto locker = std::make_shared<backendLocker>(backend::NewClient(clientName));
  return {std::make_shared<grpcfuseClient>(std::move(locker), std::move(settings), devMode)};
}

}  // namespace norvak::volumesharer
