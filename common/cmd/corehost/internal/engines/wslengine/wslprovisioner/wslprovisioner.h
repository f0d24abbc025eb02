// The system's own WSL 2 distributions: deployed before the WSL 2 engine starts, terminated
// when it stops, removed when its data is cleaned up. Two modes, chosen afresh at every start:
// one system distribution with a data disk attached to WSL (mono-distribution), or the system
// distribution with a second distribution that holds the data (legacy).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/engines/engine/settings.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner {

using windows::wsl::wsldistro::DistroMap;
using windows::wsl::wsldistro::WSLDistro;

namespace detail {
const errordef::Helper& errs();
}
// The start's failure that the engine answers by clearing its image cache.
inline const base::Error ErrDeployingWSL2Distributions = detail::errs().New("deploying WSL2 distributions");

// The task group of one engine run: the first failure of a task ends the run.
using TaskGroup = base::ErrGroup;

// What the engine's resources hold for the distributions.
class WslPaths {
 public:
  virtual ~WslPaths() = default;
  virtual std::string BootstrapTarPath() = 0;  // the system distribution's archive
  virtual std::string DataTarPath() = 0;       // the legacy data distribution's archive
  virtual std::string KindlingVersion() = 0;   // the version the system distribution must carry
};

// Starting kindling in the system distribution (it returns once kindling is ready; its
// watchers join the group) and keeping the legacy data distribution alive.
class Starter {
 public:
  virtual ~Starter() = default;
  virtual base::Error bootstrap(const base::Context& ctx, TaskGroup& group, std::vector<std::string> extraArgs) = 0;
  virtual base::Error keepalive(const base::Context& ctx, const std::string& distro, TaskGroup& group,
                                base::Duration timeout) = 0;
};

// The usage event of a migration onto the data disk.
struct EventMonodistroMigration {
  std::string Outcome;  // "success" or "failure"
  std::string Cause;    // left out when empty
};
class MigrationTracker {
 public:
  virtual ~MigrationTracker() = default;
  virtual void TrackEvent(const EventMonodistroMigration& event) = 0;
};

// The provisioner as the engine calls it.
class NorvakDistroProvisioner {
 public:
  virtual ~NorvakDistroProvisioner() = default;
  virtual base::Error Bootstrap(const base::Context& ctx, const EngineSettings& settings, TaskGroup& group) = 0;
  virtual base::Error TerminateNorvakWslDistros(const base::Context& ctx) = 0;
  virtual base::Error Unprovision(const base::Context& ctx, const std::string& distroDir, bool keepData) = 0;
};

// One mode's start and stop.
class bootstrapper {
 public:
  virtual ~bootstrapper() = default;
  virtual base::Error Bootstrap(const base::Context& ctx, const std::string& distroDir, DistroMap distros,
                                TaskGroup& group) = 0;
  virtual base::Error Terminate(const base::Context& ctx) = 0;
};

class shimWslProvisioner : public NorvakDistroProvisioner {
 public:
  shimWslProvisioner(std::shared_ptr<WSLDistro> wslCtl, std::shared_ptr<WslPaths> paths,
                     std::shared_ptr<Starter> starter, std::shared_ptr<features::Query> featureQuery,
                     std::shared_ptr<MigrationTracker> tracker);

  base::Error Bootstrap(const base::Context& ctx, const EngineSettings& settings, TaskGroup& group) override;
  base::Error TerminateNorvakWslDistros(const base::Context& ctx) override;
  base::Error Unprovision(const base::Context& ctx, const std::string& distroDir, bool keepData) override;

 private:
  base::Result<std::shared_ptr<bootstrapper>> selectBoostrapper(const base::Context& ctx, const std::string& distroDir,
                                                                DistroMap& distros, int64_t compactionThresholdGb);

  std::shared_ptr<WSLDistro> wslCtl;
  std::shared_ptr<WslPaths> paths;
  std::shared_ptr<Starter> starter;
  std::mutex mu_;  // guards delegate
  std::shared_ptr<bootstrapper> delegate;
  std::shared_ptr<features::Query> featureQuery;
  std::shared_ptr<MigrationTracker> tracker;
};

// A provisioner over a fresh WSL command factory. featureQuery and tracker may be null.
std::shared_ptr<NorvakDistroProvisioner> NewWslProvisioner(std::shared_ptr<WslPaths> paths,
                                                           std::shared_ptr<Starter> starter,
                                                           std::shared_ptr<features::Query> featureQuery,
                                                           std::shared_ptr<MigrationTracker> tracker);

// Whether the data disk serves this start; featureQuery may be null.
base::Result<bool> ShouldUseMonoDistro(const base::Context& ctx, features::Query* featureQuery,
                                       const std::string& distroDir, const DistroMap& distros);

// Imports one distribution into a fresh folder and waits until WSL has installed it.
base::Error deployNorvakDistro(const base::Context& ctx, WSLDistro& wslCtl, const std::string& name,
                               const std::string& tarPath, const std::string& folder);
// Lists the distributions until the named one's lower-cased state satisfies pred; the
// context's error when the context ends first.
base::Error waitForDistroState(const base::Context& ctx, WSLDistro& wslCtl, const std::string& name,
                               const std::function<bool(const std::string&)>& pred);

// ---- the data disk (mono-distribution mode) ----

inline constexpr const char* kDataDiskName = "norvak_data.vhdx";
inline constexpr uint64_t kDataDiskSize = uint64_t{1} << 40;
// An identifier once given to many disks; a disk that carries it gets its own.
inline constexpr std::string_view kSharedDiskIdentifier = "57de6aa9-3848-ea48-97a9-de02790adcb4";

// What kindling measured of the data file system when it released the disk.
struct vmStats {
  uint64_t Total = 0;
  uint64_t Used = 0;
  int64_t Timestamp = 0;  // Unix seconds
};

// The usage file's members; a member of the wrong kind fails the whole file.
base::Result<vmStats> decodeStats(const std::string& text);

class monoDistroProvisioner : public bootstrapper {
 public:
  monoDistroProvisioner(std::shared_ptr<WSLDistro> wslCtl, std::shared_ptr<WslPaths> paths,
                        std::shared_ptr<Starter> starter, int64_t compactVhdxThresholdBytes)
      : wslCtl(std::move(wslCtl)),
        paths(std::move(paths)),
        starter(std::move(starter)),
        compactVhdxThresholdBytes(compactVhdxThresholdBytes) {}

  base::Error Bootstrap(const base::Context& ctx, const std::string& distroDir, DistroMap distros,
                        TaskGroup& group) override;
  base::Error Terminate(const base::Context& ctx) override;

  base::Result<vmStats> readDiskStats(const base::Context& ctx);
  base::Result<bool> shouldCompactVhdx(const base::Context& ctx, const vmStats& stats);
  base::Error tryCompactVhdx(const base::Context& ctx, const vmStats& stats);

  std::shared_ptr<WSLDistro> wslCtl;
  std::shared_ptr<WslPaths> paths;
  std::shared_ptr<Starter> starter;
  std::string diskPath;
  std::string diskId;
  int64_t compactVhdxThresholdBytes;

 private:
  base::Error provision(const base::Context& ctx, DistroMap distros, const std::string& diskDir,
                        const std::string& mainDir);
};

class norvakDistroProvisioner : public bootstrapper {
 public:
  norvakDistroProvisioner(std::shared_ptr<WSLDistro> wslCtl, std::shared_ptr<WslPaths> paths,
                          std::shared_ptr<Starter> starter)
      : wslCtl(std::move(wslCtl)), paths(std::move(paths)), starter(std::move(starter)) {}

  base::Error Bootstrap(const base::Context& ctx, const std::string& distroDir, DistroMap distros,
                        TaskGroup& group) override;
  base::Error Terminate(const base::Context& ctx) override;

  std::shared_ptr<WSLDistro> wslCtl;
  std::shared_ptr<WslPaths> paths;
  std::shared_ptr<Starter> starter;
  base::Duration keepaliveTimeout = std::chrono::seconds(60);

 private:
  base::Error provision(const base::Context& ctx, DistroMap distros, const std::string& dataDir,
                        const std::string& mainDir);
};

// Attaches the data disk, created on first use; its identifier text.
base::Result<std::string> ensureDataDiskIsAvailable(const base::Context& ctx, WSLDistro& wslCtl,
                                                    const std::string& diskPath);
base::Result<std::string> notUniqueDiskUUIDFix(const base::Context& ctx, const std::string& diskPath,
                                               const std::string& id);
// Bytes, or -1 (compaction off) for a negative setting.
int64_t compactVhdxThreshold(const base::Context& ctx, features::Query* featureQuery, int64_t thresholdGb);

// Where WSL data lives: "monodistro", "na", "from-settings", "same-volume", "different-volume".
using DataDistroLocation = std::string;
base::Partial<DataDistroLocation> WslDataDistributionDiskLocation(const std::string& mode,
                                                                           const std::string& distroDir);

base::Error monodistroTryMigrate(const base::Context& ctx, WSLDistro& wslCtl, features::Query* featureQuery,
                                 MigrationTracker* tracker, const std::string& distroDir);
base::Result<bool> shouldMigrateToMonodistro(const base::Context& ctx, features::Query* featureQuery,
                                             const std::string& distroDir);
base::Error monodistroMigrateTo(const base::Context& ctx, WSLDistro& wslCtl, const std::string& distroDir);

}  // namespace norvak::corehost::engines::wslengine::wslprovisioner
