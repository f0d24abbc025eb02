// One vocabulary for the volumes of a container: the Volume record, the mapping of Windows
// host paths into the VM's /host_mnt tree and back, the collection of a container's bind
// volumes (those inherited through volumes-from included), the VM system paths that never
// come from the host, and a mount's consistency option.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/mount/mount.h"

namespace norvak::engineclient::api::types::volume {
struct Volume;  // declared only: it holds Go's `any`
}  // namespace norvak::engineclient::api::types::volume

namespace norvak::volume {

struct Volume {
  std::string Host;         // the source as a host path; empty when it is not from the host
  std::string VM;           // the source as the engine sees it (a VM path or a volume name)
  std::string Destination;  // the path inside the container
  std::string Option;       // a bind's third field or a mount's consistency
  std::string String() const;
  friend bool operator==(const Volume&, const Volume&) = default;
};
std::string String(const std::vector<Volume>& volumes);

// "path %s is not mounted from the host".
struct errNotMounted : base::ErrorImpl {
  std::string Path;
  explicit errNotMounted(std::string p) : Path(std::move(p)) {}
  std::string Message() const override;
};
base::Error ErrNotMounted(const std::string& path);
bool IsErrNotMounted(const base::Error& err);

class volumeInspector {
 public:
  virtual ~volumeInspector() = default;
  virtual base::Result<engineclient::api::types::volume::Volume> VolumeInspect(const base::Context& ctx,
                                                                               std::string_view name) = 0;
};

class containerInspector {
 public:
  virtual ~containerInspector() = default;
  virtual base::Result<engineclient::api::types::container::InspectResponse> ContainerInspect(
      const base::Context& ctx, std::string_view container) = 0;
};

// The canonical form of a Windows host path; the VM path of a drive path is made from it.
using HostCanonicaliser = std::function<base::Result<std::string>(const std::string& host_path)>;

// The Windows mapping with the given home folder (for "~") and canonicaliser.
base::Result<std::string> WinHostToVMWith(const std::string& p, const std::string& home,
                                          const HostCanonicaliser& canonicalise);
// The same with HOME and corehost's canonicaliser (which creates a missing folder).
base::Result<std::string> WinHostToVM(const std::string& p);

// corehost's canonicaliser: the path cleaned, created as folders with mode 0755 when it is
// missing, then named as the file system stores it.
base::Result<std::string> CanonicaliseHostPath(const std::string& host_path);

// The Windows reverse mapping (/c/x and /host_mnt/c/x are C:\x); ErrNotMounted otherwise.
base::Result<std::string> WinVMToHost(const std::string& vm_path);
// The Linux reverse mapping: a leading "/host_mnt/" dropped, the rest cleaned, rooted.
std::string LinuxVMToHost(const std::string& vm_path);

// The host path of a bind source: a path maps back, a volume name counts as the host folder
// its local bind device names; ErrNotMounted when there is none.
base::Result<std::string> hostPathOfVolume(volumeInspector& volumes, const std::string& source);

// A container's binds, then its bind mounts, then what it inherits through VolumesFrom,
// depth first. Never fails: what cannot be inspected is logged and skipped, and a bind whose
// host path fails is kept with an empty Host.
std::vector<Volume> GetContainerVolumes(volumeInspector& volumes, containerInspector& containers,
                                        const engineclient::api::types::container::InspectResponse& c);

// Whether a VM path is one of the VM's own system paths (or "/").
bool IsAllowedVMPath(const std::string& p);

// "cached", "delegated", "consistent" or "default".
std::string GetConsistency(const engineclient::api::types::mount::Mount& m);

// Drops every directory that lies inside another one of the list (or repeats it); the rest
// come back ordered by their text with a "/" added, which is the order in which the
// hypervisor numbers the devices of the shared directories. Containment is lexical: "/Users"
// holds "/Users/me" but not "/Users2", and "/" holds every absolute directory.
base::Result<std::vector<std::string>> RemoveDirectoryOverlaps(std::vector<std::string> directories);

}  // namespace norvak::volume
