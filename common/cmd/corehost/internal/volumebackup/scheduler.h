// Scheduled volume backups: at most one schedule per volume, fired by a five-field cron in
// the local time zone, kept in a file across restarts and published as a list after every
// change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/cron.h"
#include "base/loop.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/volumebackup/manager.h"
#include "common/cmd/corehost/internal/volumebackup/types.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"

namespace norvak::corehost::volumebackup {

using EntryID = int;

class CronManager {
 public:
  virtual ~CronManager() = default;
  virtual base::Result<EntryID> AddTask(const std::string& expr, std::function<void()> job) = 0;
  virtual base::Error RemoveTask(EntryID id) = 0;
  virtual base::Error Run(const base::Context& ctx) = 0;
  // Fires from the event loop's timers, holding no thread between firings, until Stop.
  virtual void Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
};

// The cron scheduler: each firing on a task of its own; stopping does not wait for firings in
// progress (their tasks are joined when the scheduler goes).
class CronTasks final : public CronManager {
 public:
  // now: the clock the schedule follows (tests move it).
  explicit CronTasks(std::function<time_t()> now = [] { return ::time(nullptr); }) : now_(std::move(now)) {}
  ~CronTasks() override;
  base::Result<EntryID> AddTask(const std::string& expr, std::function<void()> job) override;
  base::Error RemoveTask(EntryID id) override;
  base::Error Run(const base::Context& ctx) override;
  void Start(const base::Context& ctx) override;
  void Stop() override;
  // Fires every entry whose time has come by the clock; Run calls it at each firing time.
  void FireDue();
  std::set<EntryID> Tasks();

 private:
  struct entry {
    base::CronSchedule schedule;
    std::function<void()> job;
    time_t next = 0;
  };
  // Aims the timer at the next firing, or a minute on at the most; what it replaces is released
  // by the caller after mu_, since its callback may be waiting for mu_.
  void aimLocked(base::LoopRegistration& replaced);
  void reaim();
  std::function<time_t()> now_;
  std::mutex mu_;
  bool running_ = false;
  base::LoopRegistration timer_;
  std::map<EntryID, entry> entries_;
  EntryID last_ = 0;
  struct firing {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<firing> firings_;
};

class ScheduleStorage {
 public:
  virtual ~ScheduleStorage() = default;
  virtual base::Result<Schedules> LoadTasks() = 0;
  virtual base::Error RemoveTask(const VolumeName& volume) = 0;
  virtual base::Error SaveTask(const VolumeName& volume, const BackupSchedule& schedule) = 0;
  virtual base::Error SaveTasks(const Schedules& all) = 0;
};

class FileScheduleStorage final : public ScheduleStorage {
 public:
  explicit FileScheduleStorage(std::string configFile) : configFile_(std::move(configFile)) {}
  base::Result<Schedules> LoadTasks() override;
  base::Error RemoveTask(const VolumeName& volume) override;
  base::Error SaveTask(const VolumeName& volume, const BackupSchedule& schedule) override;
  base::Error SaveTasks(const Schedules& all) override;

 private:
  base::Result<Schedules> loadLocked();
  std::mutex mu_;
  const std::string configFile_;
};

// The schedule file as it is stored.
base::Result<Schedules> DecodeSchedules(std::string_view text);

using RemoveTaskFunc = std::function<base::Error(const VolumeName&)>;

// The cron expression of a recurrence, its time read in the local zone.
base::Result<std::string> GetCronExpression(const std::string& frequency, int64_t monthDay, const std::string& time,
                                            const std::vector<int64_t>& weekDays);
// The recurrence's time as its text.
std::string TimeText(const base::timefield::Time& t);

// One firing.
base::Error runScheduledBackup(const base::Context& ctx, Manager& m, const VolumeName& volume,
                               const RemoveTaskFunc& removeTask, const BackupSchedule& schedule,
                               const std::function<base::Result<engineclient::client::ClientPtr>()>& newClient);

class SchedulerManager {
 public:
  SchedulerManager(std::shared_ptr<CronManager> cron, std::shared_ptr<ScheduleStorage> storage,
                   std::shared_ptr<Manager> backupManager, std::function<void(const ipc::ipcstream::Event&)> publish,
                   std::function<base::Result<engineclient::client::ClientPtr>()> newClient, base::Context lifetime);

  base::Error Run(const base::Context& ctx);
  // Run's work from the event loop: loads the schedules, then fires them until Stop.
  base::Error Start(const base::Context& ctx);
  void Stop();
  base::Error AddOrUpdateTask(const VolumeName& volume, const BackupSchedule& schedule);
  base::Error RemoveTask(const VolumeName& volume);

 private:
  base::Error setCron(const VolumeName& volume, const BackupSchedule& schedule);
  base::Error publishStream();
  base::Context context();

  std::shared_ptr<CronManager> CronTasks_;
  std::shared_ptr<ScheduleStorage> ScheduleStorage_;
  std::map<VolumeName, EntryID> cronEntries_;
  std::shared_ptr<Manager> backupManager_;
  std::mutex mu_;
  std::function<void(const ipc::ipcstream::Event&)> publish_;
  std::function<base::Result<engineclient::client::ClientPtr>()> newClient_;
  base::Context ctx_;
};

}  // namespace norvak::corehost::volumebackup
