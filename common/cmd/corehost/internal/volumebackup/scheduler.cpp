/*
 * Turns stored backup schedules into running exports. SchedulerManager derives a cron expression
 * from a recurrence, registers a job for it with the cron, saves the schedule through the storage
 * and publishes the list read back from there. A firing runs that job on its own task, which
 * checks the volume and picks the export by backup type. The cron, the file storage and the
 * manager each guard their state with a mutex of their own, released before one calls another,
 * because a job may come back through all three to remove its own schedule.
 */
#include "common/cmd/corehost/internal/volumebackup/scheduler.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/volumebackup/log.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::corehost::volumebackup {

// The firings are moved out under mu_ but joined without it, since a running job may be inside
// RemoveTask waiting for the same mutex.
CronTasks::~CronTasks() {
  Stop();
  std::list<firing> firings;
  {
    std::lock_guard l(mu_);
    firings.swap(firings_);
  }
  for (auto& f : firings) f.task.Join();
}

// Ids count up from 1 and are not reused after a removal. The first firing lies after the present
// moment, so an expression for 09:05 added at exactly 09:05:00 first fires the next day.
base::Result<EntryID> CronTasks::AddTask(const std::string& expr, std::function<void()> job) {
  auto schedule = base::ParseCron(expr);
  if (!schedule.ok()) return schedule.error();
  EntryID id;
  {
    std::lock_guard l(mu_);
    id = ++last_;
    entries_[id] = entry{*schedule, std::move(job), schedule->Next(now_())};
  }
  // The new entry may be due before the timer's current aim. This follows the block because reaim
  // takes mu_ itself.
  reaim();
  Log().Infof("Added new task: %v with spec: %s", id, expr);
  return id;
}

// A firing already started keeps its own copy of the job, so a job can remove the very entry that
// started it.
base::Error CronTasks::RemoveTask(EntryID id) {
  {
    std::lock_guard l(mu_);
    if (!entries_.erase(id)) return base::Errorf("removing task with ID %d but it does not exist", id);
  }
  reaim();
  Log().Infof("removed task: %v", id);
  return {};
}

std::set<EntryID> CronTasks::Tasks() {
  std::lock_guard l(mu_);
  std::set<EntryID> out;
  for (const auto& [id, _] : entries_) out.insert(id);
  return out;
}

// The following time is counted from now and not from the missed one, so an entry that fell
// several minutes behind fires once and not once for each minute.
void CronTasks::FireDue() {
  std::lock_guard l(mu_);
  const time_t now = now_();
  // Finished firings are joined as later ones start, so their tasks do not pile up.
  firings_.remove_if([](firing& f) { return f.done->load(); });
  for (auto& [id, e] : entries_) {
    // Zero stands for no coming firing; aimLocked passes over it too.
    if (e.next == 0 || e.next > now) continue;
    e.next = e.schedule.Next(now);
    // The flag is shared by the task and the list. It is set after the job returns, so the sweep
    // above drops only tasks whose job is over.
    auto done = std::make_shared<std::atomic<bool>>(false);
    firings_.push_back({base::Task("volume-backup-firing", [job = e.job, done] {
                          job();
                          done->store(true);
                        }),
                        done});
  }
}

// The blocking form of Start and Stop. With a context already ended no timer is set and the wait
// returns at once.
base::Error CronTasks::Run(const base::Context& ctx) {
  Start(ctx);
  ctx.Wait();
  Stop();
  return ctx.Err();
}

// The context is looked at only here; cancelling it later does not stop the timer, which is left
// to Stop.
void CronTasks::Start(const base::Context& ctx) {
  if (ctx.IsDone()) return;
  // Declared before the lock so that it is destroyed after the unlock.
  base::LoopRegistration replaced;
  std::lock_guard l(mu_);
  running_ = true;
  aimLocked(replaced);
}

// running_ is cleared first, so a callback in progress finds it false in reaim and sets no new
// timer. Entries stay registered, and one that came due in the meantime fires once after the next
// Start.
void CronTasks::Stop() {
  base::LoopRegistration timer;
  {
    std::lock_guard l(mu_);
    running_ = false;
    timer = std::move(timer_);
  }
  timer.Reset();
}

// The caller holds mu_.
void CronTasks::aimLocked(base::LoopRegistration& replaced) {
  if (!running_) return;
  time_t next = 0;
  for (const auto& [_, e] : entries_)
    if (e.next && (!next || e.next < next)) next = e.next;
  // A firing 25 seconds off gives a wait of 25, one an hour off gives 60, and one already past
  // gives 0.
  const time_t now = now_();
  // Bounded, so that a clock that jumps is followed within a minute.
  const time_t wait = !next ? 60 : next <= now ? 0 : std::min<time_t>(next - now, 60);
  replaced = std::move(timer_);
  timer_ = base::EventLoop::Process().After("volume backup scheduler", std::chrono::seconds(wait), [this] {
    // FireDue moves the due entries past now before the timer is aimed again; the other way round
    // they would still look due and give a wait of 0.
    FireDue();
    reaim();
  });
}

void CronTasks::reaim() {
  base::LoopRegistration replaced;
  std::lock_guard l(mu_);
  aimLocked(replaced);
}

base::Result<Schedules> DecodeSchedules(std::string_view text) {
  Schedules out;
  if (auto err = base::json::Unmarshal(text, out)) return err;
  return out;
}

// The caller holds mu_. A file that does not exist is created with no schedules and then read like
// any other; other stat failures are left for the read to report.
base::Result<Schedules> FileScheduleStorage::loadLocked() {
  struct stat st;
  if (::stat(configFile_.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = jsonutil::WriteFile(configFile_, Schedules{}, 0644)) return err;
  }
  auto text = jsonutil::ReadBytes(configFile_);
  if (!text.ok()) return text.error();
  return DecodeSchedules(*text);
}

base::Result<Schedules> FileScheduleStorage::LoadTasks() {
  std::lock_guard l(mu_);
  return loadLocked();
}

// Reading, changing and writing happen under one lock, so two changes cannot lose each other's
// result. A file that does not decode is returned as an error before anything is written over it.
base::Error FileScheduleStorage::RemoveTask(const VolumeName& volume) {
  std::lock_guard l(mu_);
  auto all = loadLocked();
  if (!all.ok()) return all.error();
  all->erase(volume);
  return jsonutil::WriteFile(configFile_, *all, 0644);
}

base::Error FileScheduleStorage::SaveTask(const VolumeName& volume, const BackupSchedule& schedule) {
  std::lock_guard l(mu_);
  auto all = loadLocked();
  if (!all.ok()) return all.error();
  (*all)[volume] = schedule;
  return jsonutil::WriteFile(configFile_, *all, 0644);
}

// Replaces the whole file without reading it, so volumes absent from the argument are dropped.
base::Error FileScheduleStorage::SaveTasks(const Schedules& all) {
  std::lock_guard l(mu_);
  return jsonutil::WriteFile(configFile_, all, 0644);
}

std::string TimeText(const base::timefield::Time& t) {
  return t.t ? base::FormatRFC3339Nano(*t.t) : std::string(base::timefield::kZeroText);
}

// Only the hour and minute reach the expression; the date merely decides which local offset
// applies. In UTC, 11:05 at +02:00 becomes "5 09 * * *". The time is parsed before the frequency
// is looked at, so a bad one is refused even for "debug", which ignores it.
base::Result<std::string> GetCronExpression(const std::string& frequency, int64_t monthDay, const std::string& time,
                                            const std::vector<int64_t>& weekDays) {
  auto t = base::ParseRFC3339(time);
  if (!t.ok()) return base::Errorf("invalid time format: %w", t.error());
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(*t));
  struct tm local;
  ::localtime_r(&secs, &local);
  const std::string H = base::Sprintf("%02d", local.tm_hour), M = std::to_string(local.tm_min);
  if (frequency == "daily") return M + " " + H + " * * *";
  if (frequency == "debug") return std::string("* * * * *");
  if (frequency == "weekly") {
    if (weekDays.empty()) return base::Error::New("weekDays must be provided for weekly frequency");
    std::vector<std::string> days;
    for (int64_t d : weekDays) {
      if (d < 0 || d > 6) return base::Error::New("weekDays must be between 0 and 6");
      days.push_back(std::to_string(d));
    }
    return M + " " + H + " * * " + base::Join(days, ",");
  }
  if (frequency == "monthly") {
    // Every month has days 1 to 28, while 29 would miss February outside leap years.
    if (monthDay < 1 || monthDay > 28) return base::Error::New("monthDay must be between 1 and 28 for monthly frequency");
    return M + " " + H + " " + std::to_string(monthDay) + " * *";
  }
  return base::Errorf("unsupported frequency: %q", frequency);
}

// A check that fails keeps the schedule, and only a clear answer that the volume is absent removes
// it. That case still returns an error, so the job logs why no backup was made.
base::Error runScheduledBackup(const base::Context& ctx, Manager& m, const VolumeName& volume,
                               const RemoveTaskFunc& removeTask, const BackupSchedule& schedule,
                               const std::function<base::Result<engineclient::client::ClientPtr>()>& newClient) {
  bool exists = false;
  {
    auto cli = newClient();
    if (!cli.ok()) return cli.error();
    auto found = checkVolumeExists(ctx, **cli, volume);
    (*cli)->Close().IgnoreError();  // idle connections only
    if (!found.ok()) return base::Errorf("failed to check if volume exists: %w", found.error());
    exists = *found;
  }
  if (!exists) {
    if (auto err = removeTask(volume)) return base::Errorf("failed to remove task: %w", err);
    return base::Error::New(
        "scheduled backup is missing its associated volume, assuming the volume was deleted and removing the current "
        "task");
  }
  const Backup& b = schedule.Backup;
  if (b.Type == "FileBackup") return m.ExportToFile(ctx, volume, b.Path, b.FileName, schedule.OverwriteData);
  if (b.Type == "ImageBackup" || b.Type == "PushRegistryBackup")
    return m.ExportToImage(ctx, volume, b.Image, schedule.OverwriteData);
  // The reference is parsed at each firing and not when the schedule is saved, so a malformed one
  // shows up as a failed firing.
  if (b.Type == "RegistryBackup") {
    auto ref = ParseFullyQualified(b.RegistryImage);
    if (!ref.ok()) return base::Errorf("parsing %q: %w", b.RegistryImage, ref.error());
    return m.ExportToRegistry(ctx, volume, *ref, schedule.OverwriteData);
  }
  return base::Error::New("scheduled backup was not of type file, image, or registry");
}

SchedulerManager::SchedulerManager(std::shared_ptr<CronManager> cron, std::shared_ptr<ScheduleStorage> storage,
                                   std::shared_ptr<Manager> backupManager,
                                   std::function<void(const ipc::ipcstream::Event&)> publish,
                                   std::function<base::Result<engineclient::client::ClientPtr>()> newClient,
                                   base::Context lifetime)
    : CronTasks_(std::move(cron)),
      ScheduleStorage_(std::move(storage)),
      backupManager_(std::move(backupManager)),
      publish_(std::move(publish)),
      newClient_(std::move(newClient)),
      ctx_(std::move(lifetime)) {}

// Returns a copy taken under mu_, as Start may replace the context while a job asks for it.
base::Context SchedulerManager::context() {
  std::lock_guard l(mu_);
  return ctx_;
}

// A recurrence that gives no expression fails before anything is registered. An earlier entry of
// the volume is not removed here, so AddOrUpdateTask does that first. The job captures this, so
// the manager must outlive its firings.
base::Error SchedulerManager::setCron(const VolumeName& volume, const BackupSchedule& schedule) {
  const Recurrence& r = schedule.Recurrence;
  auto expr = GetCronExpression(r.Frequency, r.MonthDay, TimeText(r.Time), r.WeekDays);
  if (!expr.ok()) return base::Errorf("creating cron expression for recurrence: %w", expr.error());
  auto id = CronTasks_->AddTask(*expr, [this, volume, schedule] {
    auto remove = [this](const VolumeName& v) { return RemoveTask(v); };
    if (auto err = runScheduledBackup(context(), *backupManager_, volume, remove, schedule, newClient_))
      Log().Errorf("running backup on volume %q: %v", volume, err);
  });
  if (!id.ok()) return id.error();
  std::lock_guard l(mu_);
  cronEntries_[volume] = *id;
  return {};
}

base::Error SchedulerManager::publishStream() {
  auto all = ScheduleStorage_->LoadTasks();
  if (!all.ok()) return all.error();
  std::vector<ScheduledBackup> list;
  for (const auto& [volume, s] : *all) list.push_back({s.Backup, s.OverwriteData, s.Recurrence, volume});
  auto content = base::json::Marshal(list);
  if (!content.ok()) return content.error();
  // The typed list goes through its JSON text to become the generic value the event carries.
  base::json::Any any;
  if (auto err = base::json::Unmarshal(*content, any)) return err;
  publish_(ipc::ipcstream::NewEvent({"volumescheduler"}, {"volume backup"}, any));
  return {};
}

base::Error SchedulerManager::Run(const base::Context& ctx) {
  if (auto err = Start(ctx)) return err;
  ctx.Wait();
  Stop();
  return ctx.Err();
}

// The context is stored first because jobs read it, and the timer starts last, once the entries
// are in. The published list comes from the file, so it also names schedules that were skipped.
base::Error SchedulerManager::Start(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    ctx_ = ctx;
  }
  auto all = ScheduleStorage_->LoadTasks();
  if (!all.ok()) return all.error();
  for (const auto& [volume, schedule] : *all) {
    // One stored schedule that cannot be registered must not keep the others from running.
    if (auto err = setCron(volume, schedule)) Log().Errorf("skipping the schedule of volume %q: %v", volume, err);
  }
  if (auto err = publishStream()) return err;
  CronTasks_->Start(ctx);
  return {};
}

void SchedulerManager::Stop() { CronTasks_->Stop(); }

// A known volume is removed completely first, with its own published event. The cron entry comes
// before the save, so a recurrence that is refused never reaches the file.
base::Error SchedulerManager::AddOrUpdateTask(const VolumeName& volume, const BackupSchedule& schedule) {
  bool known;
  {
    std::lock_guard l(mu_);
    known = cronEntries_.contains(volume);
  }
  if (known)
    if (auto err = RemoveTask(volume)) return err;
  if (auto err = setCron(volume, schedule)) return err;
  if (auto err = ScheduleStorage_->SaveTask(volume, schedule)) return err;
  return publishStream();
}

base::Error SchedulerManager::RemoveTask(const VolumeName& volume) {
  Log().Info("Removing task");
  EntryID id;
  {
    std::lock_guard l(mu_);
    auto it = cronEntries_.find(volume);
    if (it == cronEntries_.end()) return base::Errorf("no known cron assigned to volume name %s", volume);
    id = it->second;
    // Found and erased under one lock, so of two removals at the same time only one gets the id
    // and the other is told there is no cron.
    cronEntries_.erase(it);
  }
  if (auto err = CronTasks_->RemoveTask(id)) return err;
  if (auto err = ScheduleStorage_->RemoveTask(volume)) return err;
  return publishStream();
}

}  // namespace norvak::corehost::volumebackup
