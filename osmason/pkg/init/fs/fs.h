// The VM's file sharing: the server half that connects to the host's file server and serves
// the Mount and Event services, and the mounts of each file-sharing mode.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/grpcfuse/client/client.h"
#include "osmason/pkg/init/fs/events.h"
#include "osmason/pkg/init/fs/mounts.h"
#include "osmason/pkg/init/fs/shares.h"
#include "osmason/pkg/init/metadata/metadata.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::fs {

using FilesharingMode = std::string;

inline constexpr std::string_view kModeFile = "/run/config/filesharing/mode";
inline constexpr std::string_view kMountSocket = "/run/grpcfuse.mount.sock";
inline constexpr std::string_view kEventSocket = "/run/guest-services/filesystem-event.sock";
inline constexpr std::string_view kTunnelConnect = "tunnelry.connect=connect://";

// The host file server's address: its vsock port when the kernel command line asks for the
// tunnel, else the forwarded service's socket in forwardDir.
std::string FileServerAddr(std::string_view cmdline, const std::string& forwardDir);

struct FUSEServerConfig {
  // "<network>:<address>"; empty: nothing is served.
  std::string fsAddr;
  std::string eventSocket = std::string(kEventSocket);
  std::string mountSocket = std::string(kMountSocket);
  // Where host paths appear in the VM.
  std::string hostMount = std::string(kHostMount);
  // Makes the FUSE mounts that the Mount service is asked for; by default over the host
  // file server's connection.
  std::shared_ptr<Mounter> mounter;
  EventServerOptions events;
  // How long a request on a mount waits for the host file server while it cannot be reached.
  base::Duration connectWait = grpcfuse::client::kConnectWait;
};

class FUSEServer {
 public:
  static base::Result<std::unique_ptr<FUSEServer>> New(FUSEServerConfig cfg);

  // Serves the Mount and Event services until ctx ends.
  base::Error Run(const base::Context& ctx, const FilesharingMode& mode);
  // The same without waiting: the end of ctx is awaited on the event loop, and finish gets
  // Run's result once the services have shut down. Once per server, which lives until then.
  void Start(const base::Context& ctx, const FilesharingMode& mode, std::function<void(base::Error)> finish);

  // Set while Run serves; for tests and the invalidation of mounts made elsewhere.
  std::shared_ptr<MountServer> mountServer() const { return mounts_; }

 private:
  explicit FUSEServer(FUSEServerConfig cfg) : cfg_(std::move(cfg)) {}
  FUSEServerConfig cfg_;
  std::shared_ptr<MountServer> mounts_;
  base::LoopRegistration stop_;
};

struct MountOptions {
  std::string mountSocket = std::string(kMountSocket);
  std::string hostMount = std::string(kHostMount);
  // On the local VM there are no virtiofs devices, no fakeowner file system and no
  // hostfold transport: those modes are refused with the reason.
  bool localVM = false;
  // Where mode "virtiofs" makes its gRPC-FUSE mount, and the lower layers of the fakeowner
  // mounts.
  std::string grpcfuseDir = "/run/grpcfuse";
  std::string virtiofsRoot = std::string(kVirtiofsRoot), markRoot = std::string(kMarkRoot);
  // Makes the mounts; null: the process's kernel interface.
  platform::kernel::Kernel* kernel = nullptr;
  // The host's settings (the shared directories) and information; the modes that mount
  // directory by directory fail without them.
  std::function<base::Result<metadata::FlatSettings>(const base::Context&)> settings;
  std::function<base::Result<metadata::HostInfo>(const base::Context&)> hostInfo;
  // The hostfold transport daemon, the folders of the host's and the VM's service sockets
  // it joins, and where its output goes (null: the VM's log ring).
  std::string hostfoldProgram = std::string(kHostfoldProgram);
  std::string hostServices = "/run/host-services", guestServices = "/run/guest-services";
  std::function<base::Result<int>(const std::string& name)> newLogger;
  // Owns the daemon for the rest of the VM's life; null: the process's task group.
  base::TaskGroup* daemons = nullptr;
  // How long hostfold's directories may take to appear.
  base::Duration mountWait = std::chrono::minutes(5);
};

// The mounts of the mode; the mode word is compared exactly as read.
base::Error Mount(const base::Context& ctx, const FilesharingMode& mode, const MountOptions& opts = {});

// Asks the VM's own Mount service for the gRPC-FUSE mount at clientPath.
base::Error MountGRPCFUSE(const base::Context& ctx, const std::string& mountSocket, const std::string& clientPath);

// Waits until path can be examined; fails when ctx ends or limit passes first.
base::Error WaitForMount(const base::Context& ctx, const std::string& path, base::Duration limit);

}  // namespace norvak::osmason::init::fs
