// The volume-backup manager: clone, empty, export and import a named engine volume through
// short-lived helper containers, with the running containers that use the volume stopped
// meanwhile, one operation per volume at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/volumebackup/exportlog.h"
#include "common/cmd/corehost/internal/volumebackup/types.h"
#include "engineclient/client/client.h"
#include "engineclient/reference/reference.h"

namespace norvak::corehost::volumebackup {

inline constexpr const char* kHelperLabel = "com.norvak.desktop.volume-contents.action";

// The sign-in service's registry credentials; the user may have none for a registry.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The encoded credentials for the registry host, or "" when none are stored.
  virtual base::Result<std::string> GetRegistryAuth(const base::Context& ctx, const std::string& host) = 0;
};
// No credentials for any registry: the path the manager takes until the user signs in.
std::shared_ptr<Authenticator> NoCredentials();

class ProgressCache : public std::shared_mutex {
 public:
  std::map<VolumeName, std::string> Status();
  std::map<VolumeName, std::string> m;
};
void setCache(const VolumeName& volume, const std::string& action, ProgressCache& cache);
void cleanCache(const VolumeName& volume, ProgressCache& cache);

// Where the manager finds what it uses. The helper images are fully qualified and pinned by
// digest: a moving tag could hand the user's data to whatever image it names next.
struct Options {
  std::function<base::Result<engineclient::client::ClientPtr>()> NewEngineClient;
  std::string CopyHelperImage;     // a shell, cp and rm
  std::string ArchiveHelperImage;  // bash, GNU tar, pigz, bzip2, zstdmt
  std::string TempDir;             // cloud archives, one folder per export
  // Helper images the installation ships as archives (image -> archive file): one the engine
  // lacks is loaded from its archive rather than pulled.
  std::map<std::string, std::string> Shipped;
  // The HTTP client of cloud uploads; it sends the request and answers.
  std::function<base::Result<httpclient::ResponsePtr>(const httpclient::RequestPtr&)> Do;
};
// The defaults: the current engine, the helper images the installation ships (pinned by the
// digests this build made them with, unless a setting names others), the backend's temporary
// folder and the process's HTTP client.
Options DefaultOptions();

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Error CloneVolume(const base::Context& ctx, const VolumeName& source, const VolumeName& dest) = 0;
  virtual base::Error Empty(const base::Context& ctx, const VolumeName& volume) = 0;
  virtual Subscription ExportLogSubscribe(const VolumeName& volume) = 0;
  virtual void ExportLogUnsubscribe(const Subscription& s) = 0;
  virtual base::Error ExportToCloud(const base::Context& ctx, const VolumeName& volume, const CloudType& type,
                                    const std::string& url) = 0;
  virtual base::Error ExportToFile(const base::Context& ctx, const VolumeName& volume, const std::string& folder,
                                   const std::string& fileName, bool keepName) = 0;
  virtual base::Error ExportToImage(const base::Context& ctx, const VolumeName& volume, const std::string& ref,
                                    bool keepName) = 0;
  virtual base::Error ExportToRegistry(const base::Context& ctx, const VolumeName& volume,
                                       const engineclient::reference::Reference& ref, bool keepName) = 0;
  virtual base::Error ImportVolumeFromFile(const base::Context& ctx, const VolumeName& volume,
                                           const std::string& archive) = 0;
  virtual base::Error ImportVolumeFromImage(const base::Context& ctx, const VolumeName& volume,
                                            const std::string& ref) = 0;
  virtual base::Error ImportVolumeFromRegistry(const base::Context& ctx, const VolumeName& volume,
                                               const engineclient::reference::Reference& ref) = 0;
  virtual std::map<VolumeName, std::string> Progress() = 0;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<Authenticator> regMgr, std::shared_ptr<ExportLogManager> exportLog,
                                    Options options = DefaultOptions());

// Runs one helper container to completion and removes it; with a commit reference and status
// 0, commits it and answers the new image's ID. prepare runs on the created container before
// it starts (copies into its file system); capDrop names the capabilities the helper lacks.
base::Result<std::string> ExecCommand(
    const std::string& action, const base::Context& ctx, engineclient::client::Client& cli, Authenticator& auth,
    const std::string& image, const std::vector<std::string>& binds, const std::vector<std::string>& cmd,
    const std::string& commitRef,
    const std::function<base::Error(const std::string& containerID)>& prepare = nullptr,
    const std::vector<std::string>& capDrop = {});

// The names of the running or restarting containers that use the volume, stopped.
base::Result<std::vector<std::string>> stopRunningContainersAttachedToVolume(const base::Context& ctx,
                                                                             engineclient::client::Client& cli,
                                                                             const VolumeName& volume);
base::Error startContainersByName(const base::Context& ctx, engineclient::client::Client& cli,
                                  const std::vector<std::string>& names);
// Whether a volume of exactly this name exists.
base::Result<bool> checkVolumeExists(const base::Context& ctx, engineclient::client::Client& cli,
                                     const VolumeName& volume);

// The engine's rule for volume names, which every operation checks before the name reaches a
// helper's bind: anything else ("/mnt/host/c/Users/me", "../x", "C:") would be read as a path
// of the VM, and the helper would act on that folder instead of a volume. A name is one folder
// of the engine's volume store, so it is also no longer than a file name may be.
base::Error CheckVolumeName(std::string_view name);

// Names made from an export's time stamp: valid as NTFS file names and as image tags.
std::string appendTimestampToFileName(const std::string& name, const std::string& stamp);
std::string tagImageWithTimestamp(const std::string& ref, const std::string& stamp);
// The local time, RFC 3339 to the second with its offset.
std::string rfc3339Now();

base::Result<std::string> getCompressionCommand(const std::string& fileName);
base::Result<std::vector<std::string>> getExportToFileCommand(const std::string& fileName);

// A named reference as the user must write it: registry host and full path, as printed.
base::Result<engineclient::reference::Reference> ParseFullyQualified(std::string_view s);

}  // namespace norvak::corehost::volumebackup
