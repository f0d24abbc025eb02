// Registers containers' host binds with the host file server, which then watches those
// folders and pushes their changes into the VM; folders that a container's nested mounts
// occupy inside its host binds are locked against deletion meanwhile.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/backend/locks/locks.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/pkg/proxy/start.h"

namespace norvak::volumesharer {

using proxy::Volume;

// What callers hold: the engine API proxy registers starting containers with Add and, when the
// engine refuses the start, drops them with Remove. Add and Remove log their failures and
// never report them.
class VolumeSharer : public proxy::VolumeSharer {
 public:
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx) = 0;
  virtual std::string String() const = 0;
};

using Approver = proxy::VolumeApprover;
// Approves everything, logging what it was asked.
std::shared_ptr<Approver> NewNoopApprover();

// The directory-lock operations of the backend.
class DirectoryLocker {
 public:
  virtual ~DirectoryLocker() = default;
  virtual base::Error LockDirectory(const base::Context& ctx, const backend::locks::DirectoryLock& lock) = 0;
  virtual base::Error UnlockDirectories(const base::Context& ctx, const std::string& containerId) = 0;
};

// The text of a bind outside the shared folders.
std::string ErrPathNotSharedText(const std::string& host);
// Where the text above sends the user.
inline constexpr const char* kFileSharingDocs = "https://docs.norvak.example/desktop/settings/#file-sharing";

// Waited for a registration call when the caller's context has no deadline: a file server
// that is not serving must not hold a container's start for ever.
inline constexpr base::Duration kRegistrationWithin = std::chrono::seconds(30);

// The sharer "grpcfuse". The time arguments are not used.
class grpcfuseClient final : public VolumeSharer, public Approver {
 public:
  grpcfuseClient(std::shared_ptr<DirectoryLocker> backend, pathcontroller::SettingsFunc settings, bool devMode);

  base::Error Add(const base::Context& ctx, base::Time t, const std::string& id, const std::string& name,
                  const std::vector<Volume>& volumes) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override;
  base::Error Remove(const base::Context& ctx, base::Time t, const std::string& id) override;
  std::string String() const override { return "grpcfuse"; }
  base::Error Approve(const base::Context& ctx, const std::vector<Volume>& volumes) override;

  // A registration client and the name of the service behind it.
  struct volumeShareClient;

 private:
  bool sharingActive() const;
  base::Result<std::shared_ptr<volumeShareClient>> client();
  base::Error removeStaleBackendWatches(const base::Context& ctx);
  base::Error remove(const base::Context& ctx, volumeShareClient& c, const std::string& id);
  // Whether the volume comes from the host; an error tells why not.
  base::Result<bool> volumeIsFromHost(const Volume& v) const;
  std::string vmMountToHostPath(const Volume& v, const std::vector<Volume>& all) const;
  bool shouldLockPath(const std::string& path) const;

  std::shared_ptr<volumeShareClient> volumeShareClient_;
  bool useLibKrun_ = false;  // the client held is libkrun's (never in dev mode)
  const bool devMode_;
  pathcontroller::SettingsFunc settings_;
  std::shared_ptr<pathcontroller::DesktopPathController> pc_;
  std::shared_ptr<DirectoryLocker> backend_;
  std::mutex m_;
};

// The sharers of the engine API proxy (clientName "NorvakApiProxyVolumeSharer") or of the
// resyncer ("BackendCMD"): none for the WSL 2 engine with its own drive mounts, else the one
// above with a backend client of that name. The namespace is not used.
std::vector<std::shared_ptr<VolumeSharer>> NewSharers(const std::string& ns, const std::string& clientName,
                                                      pathcontroller::SettingsFunc settings, bool devMode);

}  // namespace norvak::volumesharer
