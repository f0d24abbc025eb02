// The records of the volume-backup manager: its export log and its schedules, as their files
// and the UI read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::volumebackup {

using VolumeName = std::string;
using ExportType = std::string;  // "file", "image", "registry", "cloud"
using ImportType = std::string;  // "file", "image", "registry"
using CloudType = std::string;   // "aws", "azure", "gcp"
using ExportResult = std::string;  // "success" or "error"
using ExportTarget = std::string;  // "Local" or "Cloud"

struct ExportLogEntry {
  std::string Location;
  ExportResult Result;
  std::string Rfc3339Timestamp;
  int64_t Size = 0;
  ExportTarget Target;
  std::string Title;
  friend bool operator==(const ExportLogEntry&, const ExportLogEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(ExportLogEntry, (), (Location, Result, Rfc3339Timestamp, Size, Target, Title))
NORVAK_TAGS(ExportLogEntry, {"Location", R"(json:"location")"}, {"Result", R"(json:"result")"},
            {"Rfc3339Timestamp", R"(json:"rfc3339Timestamp")"}, {"Size", R"(json:"size")"},
            {"Target", R"(json:"target")"}, {"Title", R"(json:"title")"})

using ExportLogs = std::map<VolumeName, std::vector<ExportLogEntry>>;

struct Backup {
  std::string FileName;
  std::string Path;
  std::string Type;  // "FileBackup", "ImageBackup", "RegistryBackup", "PushRegistryBackup"
  std::string Image;
  std::string RegistryImage;
  friend bool operator==(const Backup&, const Backup&) = default;
};
BOOST_DESCRIBE_STRUCT(Backup, (), (FileName, Path, Type, Image, RegistryImage))
NORVAK_TAGS(Backup, {"FileName", R"(json:"fileName")"}, {"Path", R"(json:"path")"}, {"Type", R"(json:"type")"},
            {"Image", R"(json:"image")"}, {"RegistryImage", R"(json:"registryImage")"})

struct Recurrence {
  std::string Frequency;  // "daily", "weekly", "monthly", "debug"
  int MonthDay = 0;
  std::string Time;  // RFC 3339; only the local hour and minute count
  std::vector<int> WeekDays;
  friend bool operator==(const Recurrence&, const Recurrence&) = default;
};
BOOST_DESCRIBE_STRUCT(Recurrence, (), (Frequency, MonthDay, Time, WeekDays))
NORVAK_TAGS(Recurrence, {"Frequency", R"(json:"frequency")"}, {"MonthDay", R"(json:"monthDay,omitempty")"},
            {"Time", R"(json:"time")"}, {"WeekDays", R"(json:"weekDays,omitempty")"})

struct BackupSchedule {
  volumebackup::Backup Backup;
  bool OverwriteData = false;
  volumebackup::Recurrence Recurrence;
  friend bool operator==(const BackupSchedule&, const BackupSchedule&) = default;
};
BOOST_DESCRIBE_STRUCT(BackupSchedule, (), (Backup, OverwriteData, Recurrence))
NORVAK_TAGS(BackupSchedule, {"Backup", R"(json:"backup")"}, {"OverwriteData", R"(json:"overwriteData")"},
            {"Recurrence", R"(json:"recurrence")"})

// A schedule as the list of every schedule is published.
struct ScheduledBackup {
  volumebackup::Backup Backup;
  bool OverwriteData = false;
  volumebackup::Recurrence Recurrence;
  std::string VolumeId;
};
BOOST_DESCRIBE_STRUCT(ScheduledBackup, (), (Backup, OverwriteData, Recurrence, VolumeId))
NORVAK_TAGS(ScheduledBackup, {"Backup", R"(json:"backup")"}, {"OverwriteData", R"(json:"overwriteData")"},
            {"Recurrence", R"(json:"recurrence")"}, {"VolumeId", R"(json:"volumeId")"})

using Schedules = std::map<VolumeName, BackupSchedule>;

}  // namespace norvak::corehost::volumebackup
