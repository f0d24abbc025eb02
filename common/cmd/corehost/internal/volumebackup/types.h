// The records of the volume-backup manager: its export log and its schedules, as their files
// and the UI read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/describe.h"
#include "common/pkg/backend/volumebackup/volumebackup.h"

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

// The schedule records are the backend API's own.
using Backup = backend::volumebackup::Backup;
using Recurrence = backend::volumebackup::Recurrence;
using BackupSchedule = backend::volumebackup::BackupSchedule;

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
