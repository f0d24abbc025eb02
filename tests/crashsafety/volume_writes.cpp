// The volume-backup files: the export log and the backup schedules.

#include "common/cmd/corehost/internal/volumebackup/exportlog.h"
#include "common/cmd/corehost/internal/volumebackup/scheduler.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace vb = corehost::volumebackup;

// Describes two kill-during-write cases for the volume-backup files: each has a step that lays
// down an earlier state, a step that hands back the write under test, a reader and the file
// involved. Every step builds its own manager or storage object on the same path, so the file is
// what carries state from one step to the next. The readers turn it into text with one line per
// entry.
std::string ExportsFile() { return paths::UserPaths().LocalDir("volume-backup-exports.json"); }
std::string ScheduleFile() { return paths::UserPaths().LocalDir("volume-backup-schedule.json"); }

// One more export recorded: a kill leaves the log with or without it, never without the others.
StateWrite ExportLog() {
  return {
      .name = "volume-backup-exports.json",
      .prepare =
          [] {
            vb::ExportLogManager(ExportsFile()).AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10,
                                                         "Local", "first.tar");
          },
      .begin =
          [] {
            // The outer call writes nothing: the manager is built and the entry added only when
            // the returned function is called.
            return [] {
              vb::ExportLogManager(ExportsFile()).AddEntry("data", "/out", "success", "2026-01-03T03:04:05Z", 20,
                                                           "Local", "second.tar");
            };
          },
      .read =
          []() -> base::Result<std::string> {
            vb::ExportLogManager log(ExportsFile());
            auto s = log.Subscribe("data");
            std::string out;
            // TryRecv does not wait, so with no list ready the loop runs over an empty one and the
            // text is empty.
            for (const auto& e : s.Events().TryRecv().value_or(std::vector<vb::ExportLogEntry>{}))
              out += e.Title + "\n";
            return out;
          },
      .files = [] { return std::vector<std::string>{ExportsFile()}; },
  };
}

// Only the file name varies between schedules, so it alone tells the old one from the new.
vb::BackupSchedule Daily(const std::string& file) {
  vb::BackupSchedule s;
  s.Backup.Type = "FileBackup";
  s.Backup.Path = "/backups";
  s.Backup.FileName = file;
  s.Recurrence.Frequency = "daily";
  s.Recurrence.Time = base::timefield::Time{*base::ParseRFC3339("2026-03-01T09:05:00Z")};
  return s;
}

// A schedule replaced: a kill leaves the old or the new one, and the other volumes' stay.
StateWrite Schedules() {
  return {
      .name = "volume-backup-schedule.json",
      .prepare =
          [] {
            // The second volume is there to show that replacing "data" keeps the rest: "data
            // a.tar" becomes "data b.tar" while "logs l.tar" stays.
            vb::FileScheduleStorage(ScheduleFile()).SaveTasks({{"data", Daily("a.tar")}, {"logs", Daily("l.tar")}}).IgnoreError();
          },
      .begin = [] { return [] { vb::FileScheduleStorage(ScheduleFile()).SaveTask("data", Daily("b.tar")).IgnoreError(); }; },
      .read =
          []() -> base::Result<std::string> {
            auto all = vb::FileScheduleStorage(ScheduleFile()).LoadTasks();
            // A failed load is passed on as an error, so it cannot pass for an empty schedule
            // list.
            if (!all.ok()) return all.error();
            std::string out;
            for (const auto& [v, s] : *all) out += v + " " + s.Backup.FileName + "\n";
            return out;
          },
      .files = [] { return std::vector<std::string>{ScheduleFile()}; },
  };
}

}  // namespace

std::vector<StateWrite> VolumeWrites() { return {ExportLog(), Schedules()}; }

}  // namespace norvak::crashsafety
