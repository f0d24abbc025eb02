// The /volume routes: how the desktop UI clones, empties, exports and imports volumes, keeps
// scheduled backups and follows the schedules and the export log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/subscriber.h"
#include "common/cmd/corehost/internal/volumebackup/manager.h"
#include "common/cmd/corehost/internal/volumebackup/scheduler.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::volumebackup {

using corehost::volumebackup::Manager;
using corehost::volumebackup::SchedulerManager;
using corehost::volumebackup::VolumeName;

// Where each cloud's uploads may go: the provider's domain (or host, for "gcp").
struct CloudDomains {
  std::string aws = "amazonaws.com";
  std::string azure = "blob.core.windows.net";
  std::string gcp = "storage.googleapis.com";
};
// The defaults, each replaceable by its setting (NORVAK_VOLUME_CLOUD_AWS, _AZURE, _GCP).
CloudDomains CloudDomainsFromSettings();

// An upload URL of the cloud type: https, a host inside the provider's domain by whole labels
// ("s3.amazonaws.com.example" is not inside "amazonaws.com"), nothing that names another host.
// Other cloud types pass unchecked.
base::Error checkCloudURL(const CloudDomains& domains, const std::string& cloudType, const std::string& url);

using BadRequest = std::function<base::Error(base::Error)>;

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<SchedulerManager> scheduler, const std::shared_ptr<component::Factory>& factory,
          std::shared_ptr<Manager> manager, CloudDomains domains = CloudDomainsFromSettings());
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;

  base::Error CloneVolume(const base::Context& ctx, const std::string& volume, const std::string& dest,
                          const BadRequest& bad);
  base::Error EmptyVolume(const base::Context& ctx, const std::string& volume, const BadRequest& bad);
  base::Error ExportVolumeToCloud(const base::Context& ctx, const std::string& volume, const std::string& cloudType,
                                  const std::string& url, const BadRequest& bad);
  base::Error ExportVolumeToFile(const base::Context& ctx, const std::string& volume, const std::string& path,
                                 const std::string& fileName, const BadRequest& bad);
  base::Error ExportVolumeToImage(const base::Context& ctx, const std::string& volume, const std::string& image,
                                  const BadRequest& bad);
  base::Error ExportVolumeToRegistry(const base::Context& ctx, const std::string& volume, const std::string& ref,
                                     const BadRequest& bad);
  base::Error ImportVolumeFromFile(const base::Context& ctx, const std::string& volume, const std::string& source,
                                   const BadRequest& bad);
  base::Error ImportVolumeFromImage(const base::Context& ctx, const std::string& volume, const std::string& source,
                                    const BadRequest& bad);
  base::Error ImportVolumeFromRegistry(const base::Context& ctx, const std::string& volume, const std::string& ref,
                                       const BadRequest& bad);
  std::map<VolumeName, std::string> GetVolumeProgress();
  base::Error AddVolumeBackup(const std::string& volume, const corehost::volumebackup::BackupSchedule& schedule,
                              const BadRequest& bad);
  base::Error UpdateVolumeBackup(const std::string& volume, const corehost::volumebackup::BackupSchedule& schedule,
                                 const BadRequest& bad);
  base::Error RemoveVolumeBackup(const std::string& volume, const BadRequest& bad);

 private:
  base::Error exportLogStream(ipc::Session& s);

  std::shared_ptr<Manager> backupManager;
  std::shared_ptr<ipc::Events> scheduleEvents;
  std::shared_ptr<component::Subscriber<ipc::ipcstream::Event>> scheduleSubscriber;
  std::shared_ptr<SchedulerManager> scheduler;
  CloudDomains domains;
};

// The route bodies as the UI sends them, decoded as the routes decode them.
base::Error DecodeRouteBody(std::string_view route, std::string_view body);

}  // namespace norvak::corehost::handlers::volumebackup
