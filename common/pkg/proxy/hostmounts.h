// Host paths in binds and mounts as the VM sees them: drive paths become the VM's paths of
// shared folders (asking the user to share a folder that is not shared yet), and paths inside
// WSL distributions are handed to the cross-distribution service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/pkg/proxy/mounts.h"

namespace norvak::proxy {

// The mapping between host paths and the VM's paths of them.
class HostPathMapper {
 public:
  virtual ~HostPathMapper() = default;
  virtual base::Result<std::string> HostToVM(const std::string& host_path) = 0;
  virtual base::Result<std::string> VMToHost(const std::string& vm_path) = 0;
  // Makes the missing host folders of a VM path of a drive (the engine binds only what exists);
  // called only once the folder may be shared.
  virtual base::Error MakeFolder(const std::string& vm_path) = 0;
};

class ShareVerifier {
 public:
  virtual ~ShareVerifier() = default;
  // Makes sure the host folder is shared with the VM; an error refuses the mount.
  virtual base::Error VerifyIsShared(const base::Context& ctx, const std::string& dir) = 0;
};

// The cross-distribution service: mounts a path of a WSL distribution where the engine sees it.
class CrossDistroMounter {
 public:
  virtual ~CrossDistroMounter() = default;
  // The new source and its kind.
  virtual base::Result<std::pair<std::string, std::string>> AddMount(const base::Context& ctx,
                                                                    const std::string& distro,
                                                                    const std::string& path) = 0;
};

std::shared_ptr<MountRewriter> NewWindowsMountRewriter(std::function<Settings()> get_settings,
                                                       std::shared_ptr<HostPathMapper> mapper,
                                                       std::shared_ptr<ShareVerifier> verifier,
                                                       std::shared_ptr<CrossDistroMounter> cross_distro);

// How the host names its paths: the home folder ("~" stands for it), the canonical form of an
// existing drive path (null: the path as written) and how a missing folder is made (null: it
// is not).
struct HostPathsEnvironment {
  std::string home;
  pathcontroller::CanonicalizeFunc canonicalize;
  std::function<base::Error(const std::string& host_path)> makeFolder;
};

// The VM's paths of host paths and back: drive paths live under /host_mnt/ with the drive
// letter in lower case, anything else is a path of the VM itself. The VM's other views of the
// drives (/run/desktop/mnt/host/c, /mnt/host/c) are the drive paths they show.
std::shared_ptr<HostPathMapper> NewHostPaths(HostPathsEnvironment env);

// Runs in the VM, after the host's approval: refuses a bind source that the links of the VM's
// tree as it is now (links containers made included) lead into a view of the host's drives or
// of a process's files, where the VM's own links would not.
std::shared_ptr<MountRewriter> NewVMLinkGuard();

// The host path of a VM path of a drive ("/host_mnt/c/Users/me" and "/c/Users/me" are
// C:\Users\me); an error for any other path.
base::Result<std::string> VMToHostPath(const std::string& vm_path);

// What the sharing question needs of the backend.
class SharingBackend {
 public:
  virtual ~SharingBackend() = default;
  virtual base::Result<bool> MustPromptApproval(const base::Context& ctx) = 0;
  // Shows a message box; the label of the button clicked.
  virtual base::Result<std::string> AskUser(const base::Context& ctx, const std::string& title,
                                            const std::string& description) = 0;
  virtual base::Error ShareDirectory(const base::Context& ctx, const std::string& dir) = 0;
};

// How long a request waits for the user's answer before it is refused.
inline constexpr base::Duration kShareAnswerWithin = std::chrono::seconds(60);

// Asks the user (when the backend says so) to share a folder that is not shared yet.
std::shared_ptr<ShareVerifier> NewShareUserAsker(std::shared_ptr<pathcontroller::DesktopPathController> paths,
                                                 std::shared_ptr<SharingBackend> backend,
                                                 base::Duration answer_within = kShareAnswerWithin);

}  // namespace norvak::proxy
