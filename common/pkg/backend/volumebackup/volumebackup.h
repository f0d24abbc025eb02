// Volume exports, imports and their schedules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/time.h"
#include "base/timefield.h"

namespace norvak::backend::volumebackup {

// What runs on a volume: "clone", "import-from-...", ...
using Action = std::string;

// `Type` is "FileBackup", "ImageBackup", "RegistryBackup" or "PushRegistryBackup".
struct Backup {
  std::string FileName{};
  std::string Path{};
  std::string Type{};
  std::string Image{};
  std::string RegistryImage{};
  bool operator==(const volumebackup::Backup&) const = default;
};
BOOST_DESCRIBE_STRUCT(Backup, (), (FileName, Path, Type, Image, RegistryImage))
NORVAK_TAGS(Backup, {"FileName", R"(json:"fileName")"}, {"Path", R"(json:"path")"}, {"Type", R"(json:"type")"}, {"Image", R"(json:"image")"}, {"RegistryImage", R"(json:"registryImage")"})

// `Frequency` is "daily", "weekly", "monthly" or "debug"; only the local hour and minute of `Time` count.
struct Recurrence {
  std::string Frequency{};
  int64_t MonthDay{};
  base::timefield::Time Time{};
  std::vector<int64_t> WeekDays{};
  bool operator==(const volumebackup::Recurrence&) const = default;
};
BOOST_DESCRIBE_STRUCT(Recurrence, (), (Frequency, MonthDay, Time, WeekDays))
NORVAK_TAGS(Recurrence, {"Frequency", R"(json:"frequency")"}, {"MonthDay", R"(json:"monthDay,omitempty")"}, {"Time", R"(json:"time")"}, {"WeekDays", R"(json:"weekDays,omitempty")"})

struct BackupSchedule {
  volumebackup::Backup Backup{};
  bool OverwriteData{};
  volumebackup::Recurrence Recurrence{};
  bool operator==(const volumebackup::BackupSchedule&) const = default;
};
BOOST_DESCRIBE_STRUCT(BackupSchedule, (), (Backup, OverwriteData, Recurrence))
NORVAK_TAGS(BackupSchedule, {"Backup", R"(json:"backup")"}, {"OverwriteData", R"(json:"overwriteData")"}, {"Recurrence", R"(json:"recurrence")"})

struct Cloud {
  std::string CloudType{};
  std::string Url{};
  bool operator==(const volumebackup::Cloud&) const = default;
};
BOOST_DESCRIBE_STRUCT(Cloud, (), (CloudType, Url))
NORVAK_TAGS(Cloud, {"CloudType", R"(json:"cloudType")"}, {"Url", R"(json:"url")"})

struct Registry {
  std::string Base64EncodedAuth{};
  std::string Reference{};
  bool operator==(const volumebackup::Registry&) const = default;
};
BOOST_DESCRIBE_STRUCT(Registry, (), (Base64EncodedAuth, Reference))
NORVAK_TAGS(Registry, {"Base64EncodedAuth", R"(json:"base64EncodedAuth,omitempty")"}, {"Reference", R"(json:"reference")"})

}  // namespace norvak::backend::volumebackup

NORVAK_JSON_EXTERN(norvak::backend::volumebackup::Backup);
NORVAK_JSON_EXTERN(norvak::backend::volumebackup::Recurrence);
NORVAK_JSON_EXTERN(norvak::backend::volumebackup::BackupSchedule);
NORVAK_JSON_EXTERN(norvak::backend::volumebackup::Cloud);
NORVAK_JSON_EXTERN(norvak::backend::volumebackup::Registry);
