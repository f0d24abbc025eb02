// kindling turns the system's own WSL distribution into the container engine's VM. `run`
// prepares the distribution (data, the VM root, the shared socket folders, a network namespace
// of the engine's own), then starts kindling again as `jump` in new mount and PID namespaces,
// which pivots into the VM root and becomes init. `run` stays as the parent: it serves the
// port handler and the cross-distribution router, reaps orphans, and undoes its mounts when
// the VM ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/mountinfo/mountinfo.h"
#include "osmason/pkg/kindling/disk/provisioner.h"

namespace norvak::osmason::kindling {

inline constexpr const char* kSystemDistro = "norvak-desktop";

struct RunOptions {
  std::string baseImagePath;  // "base-image"
  std::string cliIsoPath;     // "cli-iso"
  std::string traceContext;   // "trace-context"
  std::string dataDiskId;     // "data-disk"
};

// The fixed places of the system distribution. Tests move them under a folder of their own.
struct Layout {
  std::string PidFile = "/run/kindling.pid";
  std::string ParentPidFile = "/run/osmason-parent.pid";
  std::string GuestServices = "/run/guest-services";
  std::string HostServices = "/run/host-services";
  std::string Telemetry = "/run/telemetry";
  std::string RootfsUpper = "/run/rootfs.upper";
  std::string RootfsWork = "/run/rootfs.workdir";
  std::string WslShared = "/mnt/host/wsl";
  std::string Mnt = "/mnt";
  std::string Dev = "/dev";
  std::string HostDrives = "/tmp/host";
  std::string RootRO = "/tmp/norvak-desktop-root-ro";
  std::string Root = "/tmp/norvak-desktop-root";
  std::string GuestlinkSource = "/guestlink";
  std::string UsrLibWsl = "/usr/lib/wsl";
  std::string LibModules = "/lib/modules";
  std::string DataDisk = "/mnt/norvak-desktop-disk";
  std::string BinfmtMisc = "/proc/sys/fs/binfmt_misc";
  std::string Self = "/usr/local/bin/kindling";

  std::string TraceContextFile() const { return Telemetry + "/startup_tracecontext"; }
  // The four shared paths of the distribution named distro.
  std::string SharedGuestServices(const std::string& distro) const;
  std::string SharedHostServices(const std::string& distro) const;
  std::string WslDistroProxyDest(const std::string& distro) const;
  std::string WslCLIDest(const std::string& distro) const;
};

// Waits until the previous `run` of this distribution, named by the pid file, has gone: SIGINT
// once a second for at most 60 s. Only a process still running this program is signalled; a
// pid file left by a killed run may name any process by now.
base::Error waitForShutdown(const base::Context& ctx, const std::string& pidFile,
                            base::Duration limit = std::chrono::seconds(60),
                            base::Duration every = std::chrono::seconds(1));

// Undoes what a run mounted and registered, then reaps every child and removes the pid file.
// Its failures are logged; they never change the run's outcome.
void undoEnvironment(const Layout& l, const std::string& distro, disk::Provisioner* provisioner);

// Removes the emulation handlers that init registered; a missing one is no error.
base::Error UninstallQEMU(const std::string& binfmtMisc);

// The steps of the VM root, each one mount call or command.
base::Error wsl2Mounts(const Layout& l, const std::string& data);
base::Error mountOrRemount(const mountinfo::Table& table, const std::string& source, const std::string& target);
// Publishes the distribution's guestlink program, read-only, where users' distributions find it.
base::Error publishGuestlink(const Layout& l, const std::string& distro);
// Turns on IPv4 forwarding in the distribution's own network.
base::Error enableIPForwarding();
// The descriptor of a new, empty network namespace; the caller's stays its own.
base::Result<int> prepareNetworking();

// The data provisioner of a run: the data disk when options name one, else the legacy data
// distribution.
using ProvisionerFactory = std::function<base::Result<std::unique_ptr<disk::Provisioner>>(const RunOptions&)>;
base::Result<std::unique_ptr<disk::Provisioner>> getDataProvisioner(const RunOptions& options);

// The own pid file's pid (surrounding white space removed); a missing file is a does-not-exist
// error.
base::Result<pid_t> readPidFile(const std::string& path);
// Writes the context span's traceparent where init continues the start-up trace; without one
// nothing is written.
base::Error propagateTraceContext(const base::Context& ctx, const std::string& file);
// The start-up trace file: "traceparent=" and the traceparent, whole or not at all.
base::Error writeTraceContext(const std::string& file, const std::string& traceparent);

// The `run` command under ctx (cancelled by SIGINT or SIGHUP).
base::Error doRun(const base::Context& ctx, const RunOptions& options, const Layout& l = {},
                  const ProvisionerFactory& provisioners = getDataProvisioner);
// The `jump` command: pivots into root and executes "/init"; returns only on failure.
base::Error doJump(const std::string& root);

// The program: "run", "jump" and "version"; the exit status.
int Main(int argc, char** argv);

}  // namespace norvak::osmason::kindling
