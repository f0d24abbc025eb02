#include "common/cmd/corehost/internal/config/volumes.h"

#include "common/cmd/corehost/internal/handlers/volumebackup/volumebackup.h"
#include "common/cmd/corehost/internal/volumebackup/scheduler.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::config {

VolumeRoutes NewVolumeRoutes(const base::Context& lifetime, const std::shared_ptr<component::Factory>& factory,
                             std::shared_ptr<volumebackup::Authenticator> credentials) {
  namespace vb = corehost::volumebackup;
  const auto user = paths::UserPaths();
  auto log = std::make_shared<vb::ExportLogManager>(user.LocalDir("volume-backup-exports.json"));
  auto manager = vb::NewManager(std::move(credentials), log);
  auto scheduler = std::make_shared<vb::SchedulerManager>(
      std::make_shared<vb::CronTasks>(),
      std::make_shared<vb::FileScheduleStorage>(user.LocalDir("volume-backup-schedule.json")), manager,
      component::RegisterPublisher<ipc::ipcstream::Event>(factory, component::Source{"volumebackupschedule"}),
      [] { return engineapi::NewClientWithCurrentEngine(); }, lifetime);
  VolumeRoutes out;
  out.group = std::make_shared<handlers::volumebackup::Handler>(scheduler, factory, manager);
  out.scheduler = [scheduler](const base::Context&) {
    return ::norvak::services::InitResult{{},
                                          {},
                                          ::norvak::services::WhileRunning(
                                              "Volume Backup Scheduler",
                                              [scheduler](const base::Context& ctx) { return scheduler->Start(ctx); },
                                              [scheduler] {
                                                scheduler->Stop();
                                                return base::Error();
                                              })};
  };
  return out;
}

}  // namespace norvak::corehost::config
