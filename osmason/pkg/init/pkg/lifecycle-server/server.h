// The engine side of the VM: the second role of init's program ("lifecycle-server"). It
// runs the container runtime, the engine daemon behind its guest proxies and the lifecycle
// API as supervised tasks, and reports the daemon's states to the backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/proxy/lock/lock.h"
#include "common/pkg/services/services.h"
#include "osmason/pkg/init/pkg/lifecycle-server/closeall.h"
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"
#include "osmason/pkg/init/pkg/kestrun/kestrun.h"
#include "osmason/pkg/init/pkg/kubernetes/kubernetes.h"
#include "osmason/pkg/init/pkg/norvakd/norvakd.h"
#include "osmason/pkg/init/pkg/wasm/image.h"
// The shims image the VM's image ships, pinned by its digest (written by the build).
#include "wasm_shims.h"
#include "common/pkg/syncwright/conduit/conduit.h"

namespace norvak::osmason::init::lifecycle {

// Where the server finds and puts things; the defaults are the VM's.
struct Options {
  std::string wslMarker = "/run/desktop/mnt/host";
  std::string snapshotterFlag = "/run/config/norvak/useSnapshotter";
  std::string isolationFlag = "/run/config/sealcell/enabled";
  std::string guestServices = "/run/guest-services";
  std::string hostServices = "/run/host-services";
  std::string rawSocket = "/var/run/norvak.raw.sock";
  std::string engineSocket = "/var/run/norvak.sock";
  // Under WSL 2: the folder with one folder per integrated distribution, each holding the
  // engine socket that distribution's containers bind-mount.
  std::string wslBindMounts = "/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts";
  // The descriptors the start script hands over: the host's engine connection, the
  // daemon's raw socket and the VM's engine socket.
  int proxyFd = 3, rawFd = 4, engineFd = 5;
  // The network namespace of the services the host and containers reach over TCP.
  std::string servicesNamespace = "services";
  // False only where the machine has no such namespace (the local VM): the TCP listeners
  // are then left out with a notice instead of failing the start.
  bool requireServicesNamespace = true;
  // The daemon's launch; empty: the VM's own (daemon program, containerd, eth0, cgroup).
  std::shared_ptr<norvakd::Config> daemon;
  // A log writer of the given name feeding the VM's log ring (a descriptor the caller closes).
  std::function<base::Result<int>(const std::string&)> newLogger;
  // The single-node cluster (its program loggers default to newLogger).
  kubernetes::Config kubernetes;
  std::string containerd = "/usr/bin/containerd";
  std::vector<std::string> containerdArgs = {"--config", "/etc/containerd/containerd.toml"};
  std::string snapshotter = "/usr/local/bin/containerd-stargz-grpc";
  // The WebAssembly runtime shims: the image (pinned by its digest), where they go, and how
  // the image is fetched (null: from the layout the VM's image ships, else its registry).
  std::string wasmImage = wasm::kShippedShimsImage;
  std::string wasmDir = "/var/lib/wasm/runtimes";
  wasm::FetchFunc wasmFetch;
  // The isolation runtime's daemons (their log writers default to newLogger).
  kestrun::Options kestrun;
  // Where the file-share conduit keeps and mounts share storage.
  syncwright::conduit::Paths conduit;
};

// "true"/"false" (and the other spellings of a boolean), trimmed; anything else fails.
base::Result<bool> ReadBool(const std::string& path);

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Options opts);

  base::Result<services::RunFunc> Start(const base::Context& ctx, const base::CancelCauseFunc& cancel);
  // Stops the lifecycle API, which nothing else ever stops (tests end with it).
  base::Error StopVitals();
  std::vector<services::Task> ListVital();
  std::vector<services::Task> List();

  // The lifecycle API on l until ctx ends.
  base::Error RunHTTPServer(const base::Context& ctx, netconn::SocketListener& l);
  // Stops the engine daemon and waits until it has exited.
  void Shutdown();

  bool wsl2 = false, snapshotter = false, kestrun = false;

 private:
  explicit Server(Options opts);
  services::InitResult startHTTPServer(const base::Context& ctx);
  services::InitResult startProcess(const base::Context& ctx, const std::string& log_name, const std::string& program,
                                    std::vector<std::string> args);
  services::InitResult startMountApprover(const base::Context& ctx);
  services::InitResult startProxyControl(const base::Context& ctx);
  services::InitResult startSyncwright(const base::Context& ctx);
  services::InitResult startNorvakd(const base::Context& ctx);

  Options opts_;
  std::shared_ptr<backend::Client> backend_;
  std::unique_ptr<norvakd::Norvakd> norvakd_;
  // Only while the isolation mode is on.
  std::shared_ptr<MountApprover> mount_approver_;
  // Shared by every guest proxy; the proxy-control server locks and unlocks it.
  std::shared_ptr<proxy::lock::Handler> proxy_lock_ = std::make_shared<proxy::lock::Handler>();
  std::unique_ptr<kestrun::KestrunEngine> kestrun_;
  std::unique_ptr<kubernetes::Node> kube_;
  services::ShutdownVitalsFunc shutdown_vitals_;
  // Ends the main context with a cause: for a failure of the start that comes after the
  // daemon's launch, which then ends the role as a failed start-up does.
  base::CancelCauseFunc fail_start_;
};

// Waits for the engine at host ("unix://...") to listen, then pings it until it answers or ctx
// ends.
std::function<base::Error(const base::Context&)> EnginePing(const std::string& host);

// The role's entry: runs until SIGTERM (status 0) or a failure, which is reported to the
// backend and ends the process with status 44.
int Start();

}  // namespace norvak::osmason::init::lifecycle
