// The data disk of mono-distribution mode: created once, given its own identifier, attached
// at every start, shrunk at stop when it has grown well past the space in use, and the move
// of a legacy installation's data distribution onto it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/internal.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "platform/filepath.h"
#include "platform/wslshare.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner {
namespace {

using detail::errs;
using windows::wsl::wsldistro::DataDistroName;

// Written by kindling as it releases the disk; always under the plain system name.
constexpr const char* kDiskStatsFile = "//wsl$/norvak-desktop/mnt/norvak-desktop-disk/stats.json";
// Largest accepted gap, in either direction, between the timestamp in the stats and the host's
// clock. A gap of exactly 10 seconds still passes.
constexpr int64_t kMaxClockSkewSeconds = 10;

}  // namespace

// Parsing is told not to throw, so bad text comes back as a discarded value. Unknown keys are
// ignored, and a missing key leaves the field at its vmStats default.
base::Result<vmStats> decodeStats(const std::string& text) {
  base::json::Any doc = base::json::Any::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("invalid JSON");
  if (!doc.is_object()) return base::Errorf("cannot unmarshal %s into vmStats", doc.type_name());
  vmStats stats;
  for (const auto& [key, value] : doc.items()) {
    if (key == "total_bytes" || key == "used_bytes") {
      // Negative and fractional numbers are refused here, as get<uint64_t> would convert them
      // silently.
      if (!value.is_number_unsigned()) return base::Errorf("cannot unmarshal %s into %s of type uint64", value.dump(), key);
      (key == "total_bytes" ? stats.Total : stats.Used) = value.get<uint64_t>();
    } else if (key == "timestamp") {
      if (!value.is_number_integer()) return base::Errorf("cannot unmarshal %s into timestamp of type int64", value.dump());
      stats.Timestamp = value.get<int64_t>();
    }
  }
  return stats;
}

// Gives a disk that still carries the shared identifier a fresh one and returns whichever
// identifier now holds, so callers must go on with the result and not with the id they passed in.
// Only the id is lowered before the comparison, so the constant must be in lower case.
base::Result<std::string> notUniqueDiskUUIDFix(const base::Context& ctx, const std::string& diskPath,
                                               const std::string& id) {
  if (base::ToLower(id) != kSharedDiskIdentifier) return id;
  auto fresh = windows::vhdx::ResetIdentifier(ctx, diskPath);
  if (!fresh.ok()) return errs().Wrap(fresh.error(), "resetting disk identifier");
  return *fresh;
}

// Returns the identifier of the attached disk. The steps build on each other: the file must exist
// before its metadata can be read, and its identifier is settled before the mount.
base::Result<std::string> ensureDataDiskIsAvailable(const base::Context& ctx, WSLDistro& wslCtl,
                                                    const std::string& diskPath) {
  return withSpan(ctx, "wslEngine.provisionDisk", [&](const base::Context& sctx) -> base::Result<std::string> {
    auto meta = windows::vhdx::Metadata(diskPath);
    // Only a missing file leads to creation. Any other metadata failure is returned below, so a
    // disk that exists but cannot be read is not replaced by an empty one.
    if (!meta.ok() && base::Is(meta.error(), base::ErrNotExist)) {
      log().Infof("Data disk %s does not exist. Creating one", diskPath);
      if (auto err = windows::vhdx::Create(diskPath, kDataDiskSize)) return err;
      meta = windows::vhdx::Metadata(diskPath);
    }
    if (!meta.ok()) return meta.error();
    auto id = notUniqueDiskUUIDFix(sctx, diskPath, windows::vhdx::IdentifierText(meta->ID));
    if (!id.ok()) return id.error();
    // A disk that is already attached counts as success, so the call can be repeated.
    if (auto err = wslCtl.MountVhdx(sctx, diskPath).second;
        err && !base::Is(err, windows::wsl::wsldistro::ErrWSLDiskAlreadyAttached)) {
      return err;
    }
    return *id;
  });
}

// Turns the setting in GB into bytes: 8 becomes 8 << 30, or 8589934592. Every negative setting
// becomes -1, which turns compaction off, while 0 stays 0, which shouldCompactVhdx takes as
// "compact every time".
int64_t compactVhdxThreshold(const base::Context&, features::Query*, int64_t thresholdGb) {
  if (thresholdGb < 0) {
    log().Info("vhdx compaction disabled via settings");
    return -1;
  }
  log().Infof("vhdx compaction enabled. Threshold: %d GB", thresholdGb);
  return thresholdGb << 30;
}

base::Result<vmStats> monoDistroProvisioner::readDiskStats(const base::Context& ctx) {
  // With a threshold of zero or below, shouldCompactVhdx decides without looking at the stats, so
  // the share is not read and default stats are enough.
  if (compactVhdxThresholdBytes <= 0) return vmStats{};
  if (ctx.IsDone()) return ctx.Err();
  auto bytes = platform::ReadWslShareFile(kDiskStatsFile);
  if (!bytes.ok()) return errs().Wrap(bytes.error(), "getting WSL-side disk size");
  auto stats = decodeStats(*bytes);
  if (!stats.ok()) return errs().Wrap(stats.error(), "unmarshalling WSL-side disk size");
  return stats;
}

// The fixed answers for a negative and a zero threshold come first, because readDiskStats supplies
// only default stats for them and the checks below would judge those as measurements.
base::Result<bool> monoDistroProvisioner::shouldCompactVhdx(const base::Context&, const vmStats& stats) {
  const int64_t threshold = compactVhdxThresholdBytes;
  if (threshold < 0) return false;
  if (threshold == 0) return true;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The distance is taken in whichever direction is positive. With the host at 1000, a timestamp
  // of 985 is 15 seconds off and triggers compaction without consulting the used bytes, while 990
  // is 10 off and goes on to the size check.
  const int64_t skew = now > stats.Timestamp ? now - stats.Timestamp : stats.Timestamp - now;
  if (skew > kMaxClockSkewSeconds) {
    log().Warnf("triggering compaction: measurements from the vm and host are %v apart",
                base::Duration(std::chrono::seconds(skew)));
    return true;
  }
  struct stat st;
  if (stat(diskPath.c_str(), &st) != 0) {
    return errs().Wrap(base::PathErrno("stat", diskPath, errno), "getting host-side disk file size");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // More in use than the file holds leaves nothing to give back (never a wrapped-around gap).
  const uint64_t unused = size > stats.Used ? size - stats.Used : 0;
  // The threshold is positive here, so the cast keeps its value. With a threshold of 8 GB and a 20
  // GB file, 11 GB in use leaves 9 GB unused and compacts, while 13 GB leaves 7 and does not. A
  // gap equal to the threshold compacts.
  if (unused >= static_cast<uint64_t>(threshold)) {
    log().Infof("triggering compaction: host-side disk file size %.2f GB, VM-side disk usage %.2f GB, threshold: %d GB",
                static_cast<double>(size) / (1 << 30), static_cast<double>(stats.Used) / (1 << 30), threshold >> 30);
    return true;
  }
  return false;
}

// Failures are both logged and returned. A disk that needs no compaction gives the same empty
// error as one that was compacted; only the log line tells them apart.
base::Error monoDistroProvisioner::tryCompactVhdx(const base::Context& ctx, const vmStats& stats) {
  auto should = shouldCompactVhdx(ctx, stats);
  if (!should.ok()) {
    log().Warnf("determining whether to compact vhdx: %v", should.error());
    return errs().Wrap(should.error(), "determining whether to compact vhdx");
  }
  if (!*should) return {};
  if (auto err = windows::vhdx::Compact(ctx, diskPath)) {
    log().Warnf("compacting vhdx: %v", err);
    return errs().Wrap(err, "compacting vhdx");
  }
  log().Info("data disk vhdx compacted");
  return {};
}

namespace {

// The volume a folder lives on: the drive of a Windows path, else the file system's device.
std::string volumeOf(const std::string& path) {
  if (std::string v = platform::WindowsVolumeName(path); !v.empty()) return v;
  std::filesystem::path p(path);
  struct stat st;
  // A folder that does not exist yet is judged by its nearest existing ancestor: for /a/b/c with
  // only /a present, two lookups fail and the device of /a is used.
  while (stat(p.c_str(), &st) != 0) {
    // The parent of the root is the root itself, so without this stop the loop would not end when
    // even the root cannot be read.
    if (!p.has_relative_path()) return "";
    p = p.parent_path();
  }
  return "dev:" + std::to_string(st.st_dev);
}

}  // namespace

// The result carries a location and an error side by side; "na" is the one that comes with an
// error. Monodistribution mode is answered without asking the registry.
base::Partial<DataDistroLocation> WslDataDistributionDiskLocation(const std::string& mode,
                                                                           const std::string& distroDir) {
  if (mode == "monodistribution") return {"monodistro", {}};
  auto folder = windows::wsl::wsldistro::DiskLocationFromRegistry(DataDistroName());
  if (!folder.ok()) return {"na", folder.error()};
  // Tested before the volumes, since a folder below distroDir would normally also pass as
  // "same-volume". Only "from-settings" lets shouldMigrateToMonodistro go on, and the match is on
  // the exact spelling of the path.
  if (*folder == distroDir + "/data") return {"from-settings", {}};
  if (volumeOf(*folder) == volumeOf(distroDir)) return {"same-volume", {}};
  return {"different-volume", {}};
}

// False means that migration is not wanted or does not apply, and the caller then stays silent. An
// error means that it was wanted but could not be cleared to go ahead, and the caller records that
// as a failure.
base::Result<bool> shouldMigrateToMonodistro(const base::Context& ctx, features::Query* featureQuery,
                                             const std::string& distroDir) {
  if (ctx.IsDone()) return ctx.Err();
  if (!featureQuery) return false;
  const bool mono = featureQuery->IsEnabled(ctx, kFlagMonoDistro);
  const bool migration = featureQuery->IsEnabled(ctx, kFlagMonoDistroMigration);
  if (!mono || !migration) return false;
  log().Infof("monodistro-migration: considering migration to monodistro [%s: %v, %s: %v]", kFlagMonoDistro, mono,
              kFlagMonoDistroMigration, migration);
  // Passing "legacy" makes the lookup consult the registry instead of answering "monodistro"
  // straight away.
  auto [location, err] = WslDataDistributionDiskLocation("legacy", distroDir);
  if (err) return errs().Wrap(err, "getting norvak-desktop-data distribution storage location from registry");
  if (location != "from-settings") {
    log().Infof("monodistro-migration: not migrating: data distro location is %s", location);
    return false;
  }
  const std::string disk = diskPathIn(distroDir);
  struct stat st;
  // Only ENOENT proves that the target is free. An existing disk is reported as an error, and so
  // is any other stat failure, since neither allows the link to be made.
  if (stat(disk.c_str(), &st) == 0) return errs().New("data disk exists");
  if (errno != ENOENT) return errs().Wrap(base::PathErrno("stat", disk, errno), "stat of data disk file");
  return true;
}

// The order protects the data: the disk file gets its second name first, and only then is the old
// distribution unregistered, which in WSL deletes that distribution's own disk file. A failure
// before the unregistration leaves the old distribution registered.
base::Error monodistroMigrateTo(const base::Context&, WSLDistro& wslCtl, const std::string& distroDir) {
  std::error_code ec;
  std::filesystem::create_directories(distroDir + "/disk", ec);
  if (!ec) std::filesystem::permissions(distroDir + "/disk", std::filesystem::perms(0755), ec);
  if (ec) return errs().Wrap(base::PathErrno("mkdir", distroDir + "/disk", ec.value()), "creating destination directory");
  const std::string from = distroDir + "/data/ext4.vhdx", to = diskPathIn(distroDir);
  // A hard link copies nothing and fails if the target exists, so it cannot overwrite a data disk.
  // Both names must be on one file system, which is why both lie under distroDir.
  if (link(from.c_str(), to.c_str()) != 0) {
    base::Error err = base::Errorf("link %s %s: %w", from, to, base::Errno(errno));
    log().Errorf("monodistro-migration: linking disk: %v", err);
    // The log keeps the full paths, while the returned text, which monodistroTryMigrate puts into
    // a tracked event, goes through the helper first.
    return errs().Errorf("renaming disk: %s", obfuscate::ObfuscateString(err.Message()));
  }
  // Not tied to the start's context: a half-done unregistration is worse than a slow one.
  auto [uctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Error err = wslCtl.UnregisterDistro(uctx, DataDistroName());
  cancel();
  // A distribution that is already gone is the wanted end state, so it counts as success.
  if (err && !base::Is(err, windows::wsl::wsldistro::ErrWSLDistroNotFound)) {
    return errs().Wrap(err, "unregistering norvak-desktop-data");
  }
  return {};
}

// Runs the eligibility check and, if it says yes, the move. An ineligible installation leaves both
// the event and the error empty, so an ordinary start tracks nothing.
base::Error monodistroTryMigrate(const base::Context& ctx, WSLDistro& wslCtl, features::Query* featureQuery,
                                 MigrationTracker* tracker, const std::string& distroDir) {
  std::optional<EventMonodistroMigration> event;
  base::Error out;
  log().Info("monodistro-migration: verifying eligibility");
  auto eligible = shouldMigrateToMonodistro(ctx, featureQuery, distroDir);
  if (!eligible.ok()) {
    out = errs().Wrap(eligible.error(), "monodistro-migration: verifying eligibility");
    event = EventMonodistroMigration{"failure", out.Message()};
  } else if (*eligible) {
    log().Info("monodistro-migration: migrating");
    if (auto err = monodistroMigrateTo(ctx, wslCtl, distroDir)) {
      out = errs().Wrap(err, "monodistro-migration: migrating");
      event = EventMonodistroMigration{"failure", out.Message()};
    } else {
      log().Info("monodistro-migration: done");
      event = EventMonodistroMigration{"success", ""};
    }
  }
  // At most one event goes out per call, and a null tracker is allowed; the error is returned
  // either way.
  if (event && tracker) tracker->TrackEvent(*event);
  return out;
}

}  // namespace norvak::corehost::engines::wslengine::wslprovisioner
