/*
 * Brings the WSL distributions up for an engine start, stops them again and removes them. A start
 * lists the distributions, picks one of the two modes and stores the chosen bootstrapper as the
 * delegate that a later stop goes to. Either mode clears what an earlier run left behind, imports
 * the system distribution when it is absent or carries another version, makes the data reachable
 * and then hands over to the starter. The distribution map is a snapshot that these steps pass
 * along and edit, so a step that unregisters a distribution must also leave the map in agreement
 * for the steps after it.
 */
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/internal.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "platform/wslshare.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner {

namespace detail {
// The helper is built on first use. ErrDeployingWSL2Distributions is initialised from it before
// main in whichever source file includes the header, so a plain global here could still be
// unconstructed at that moment.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wslprovisioner", {});
  return h;
}
}  // namespace detail

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("wslprovisioner");
  return l;
}

namespace {

using detail::errs;
using windows::wsl::wsldistro::DataDistroName;
using windows::wsl::wsldistro::ErrWSLDistroNotFound;
using windows::wsl::wsldistro::ErrWSLFileNotFound;
using windows::wsl::wsldistro::MainDistroName;

// The system distribution's version file, always under the plain system name.
constexpr const char* kBootstrapVersionFile = "\\\\wsl$\\norvak-desktop\\etc\\kindling_version";
// Stands for the installed version when the version file does not exist. It differs from a desired
// version such as "v1", so the comparison fails and the distribution is replaced.
constexpr const char* kPreVersionedDistro = "pre-4.32";

// Terminates or clears a distribution before it is deployed: one still installing is
// unregistered (and deployed afresh), any other is stopped.
base::Error ensureDistroIsNotInstallingOrRunning(const base::Context& ctx, WSLDistro& wslCtl, const std::string& name,
                                                 DistroMap& distros) {
  auto it = distros.find(name);
  if (it == distros.end()) return {};
  // The state is compared in lower case, so that "Installing" matches as well.
  if (base::ToLower(it->second.State) == "installing") {
    if (auto err = wslCtl.UnregisterDistro(ctx, name)) return errs().Wrapf(err, "unregistering WSL distro %q", name);
    // Erasing the entry is what gets the distribution imported again: the deployment steps look in
    // this map, and with a stale entry they would take the distribution as present.
    distros.erase(it);
    return {};
  }
  // Reached for a stopped distribution too. A failure here ends the provisioning, since the steps
  // after it count on a distribution that is not running.
  if (auto err = wslCtl.TerminateDistro(ctx, name).second) return errs().Wrapf(err, "terminating WSL distro %q", name);
  return {};
}

// The versions are compared as text for equality, not by order. With "v2" installed and "v1"
// desired the answer is false, so going back to an earlier version replaces the distribution as
// well.
base::Result<bool> isMainDistroUpToDate(const std::string& desired) {
  std::string installed;
  auto bytes = platform::ReadWslShareFile(kBootstrapVersionFile);
  if (bytes.ok()) {
    // The file may end in a line break, and "v1\n" would not equal "v1".
    installed = std::string(base::TrimSpace(*bytes));
  } else if (base::Is(bytes.error(), base::ErrNotExist)) {
    installed = kPreVersionedDistro;
  } else {
    // Other read failures must not pass for "out of date": on false the caller unregisters the
    // distribution, so an unreadable file is reported instead and the distribution stays.
    return errs().Wrap(errs().Wrap(errs().Wrap(bytes.error(), "getting main distro bootstrap version"),
                                   "checking main distro bootstrap version"),
                       "checking if main distro is up to date");
  }
  if (installed == desired) return true;
  log().Infof("WSLProvisioning: existing main distro bootstrap version is %q, desired version is %q", installed, desired);
  return false;
}

base::Error ensureMainDistroIsDeployed(const base::Context& ctx, WSLDistro& wslCtl, const DistroMap& distros,
                                       const std::string& mainDir, const std::string& tarPath,
                                       const std::string& version) {
  return withSpan(ctx, "wslEngine.provisionMain", [&](const base::Context& sctx) -> base::Error {
    const std::string name = MainDistroName();
    // The version file is consulted only for a registered distribution. An absent one goes
    // straight to the import.
    if (distros.contains(name)) {
      auto upToDate = isMainDistroUpToDate(version);
      if (!upToDate.ok()) return upToDate.error();
      if (*upToDate) return {};
      // The old registration has to go before the import can reuse the name. Unregistering deletes
      // the distribution's file system, so what was written inside it is lost.
      if (auto err = wslCtl.UnregisterDistro(sctx, name)) return errs().Wrapf(err, "unregistering WSL distro %q", name);
    }
    // The result is wrapped without a check first, because wrapping a success gives a success.
    // Other returns here rely on the same rule.
    return errs().Wrapf(deployNorvakDistro(sctx, wslCtl, name, tarPath, mainDir), "deploying %q", name);
  });
}

// The command runs inside the data distribution, and WSL starts a stopped distribution to run it.
// A caller that wants the distribution stopped must therefore terminate it afterwards, not before.
base::Error unmountOldBindMounts(const base::Context& ctx, WSLDistro& wslCtl) {
  return wslCtl.RunCommand(ctx, {"-d", DataDistroName(), "-e", "/storewell", "unmount"}).second;
}

base::Error ensureDataDistroIsDeployed(const base::Context& ctx, WSLDistro& wslCtl, const DistroMap& distros,
                                       const std::string& tarPath, const std::string& dataDir) {
  return withSpan(ctx, "wslEngine.provisionData", [&](const base::Context& sctx) -> base::Error {
    const std::string name = DataDistroName();
    // No version is compared here, unlike for the system distribution. This one holds the data,
    // and a new import would discard it.
    if (distros.contains(name)) return {};
    if (auto err = deployNorvakDistro(sctx, wslCtl, name, tarPath, dataDir)) return errs().Wrapf(err, "deploying %q", name);
    return errs().Wrap(unmountOldBindMounts(sctx, wslCtl), "unmounting old bind mounts");
  });
}

bool notFound(const base::Error& err) { return base::Is(err, ErrWSLDistroNotFound); }

}  // namespace

// Looks at once and then about every second. There is no time limit of its own, so a context
// without a deadline waits for as long as the state fails pred. A single failed listing ends the
// wait without another try.
base::Error waitForDistroState(const base::Context& ctx, WSLDistro& wslCtl, const std::string& name,
                               const std::function<bool(const std::string&)>& pred) {
  for (;;) {
    auto distros = wslCtl.ListDistros(ctx);
    if (!distros.ok()) return errs().Wrap(distros.error(), "listing WSL distros");
    auto it = distros->find(name);
    // A name missing from the listing is an error rather than a reason to go on waiting, because
    // nothing here would bring it back.
    if (it == distros->end()) return errs().Errorf("distro %s has disappeared", name);
    if (pred(base::ToLower(it->second.State))) return {};
    // An ended context is a failure to reach the state, not its success.
    if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();
  }
}

// The folder is prepared before the import writes into it, and the import is followed by a wait
// because the distribution can still be listed as installing when the command has returned.
base::Error deployNorvakDistro(const base::Context& ctx, WSLDistro& wslCtl, const std::string& name,
                               const std::string& tarPath, const std::string& folder) {
  log().Infof("WSLProvisioning: preparing %s for WSL distro %s", folder, name);
  if (auto err = wslCtl.PrepareDistroDir(ctx, folder)) {
    return errs().Wrapf(err, "preparing directory %q for WSL distro %q", folder, name);
  }
  log().Infof("WSLProvisioning: deploying WSL distro %s from %s to %s", name, tarPath, folder);
  auto [output, err] = wslCtl.ImportDistro(ctx, name, tarPath, folder);
  // The command's output goes into the error, since it carries WSL's own explanation, for example
  // that the archive was not found.
  if (err) return errs().Wrapf(err, "importing WSL distro %q output=%q", name, output);
  // States other than "installing" end the wait, "stopped" and "running" alike. The literal is in
  // lower case because waitForDistroState lowers the state before calling pred.
  return errs().Wrapf(waitForDistroState(ctx, wslCtl, name, [](const std::string& s) { return s != "installing"; }),
                      "waiting for %q to leave the installing state", name);
}

// Existing data decides before the flag does, so that a start stays with the form its data is
// already in. A disk gives true even with the flag off and a data distribution registered; a data
// distribution without a disk gives false even with the flag on.
base::Result<bool> ShouldUseMonoDistro(const base::Context& ctx, features::Query* featureQuery,
                                       const std::string& distroDir, const DistroMap& distros) {
  const std::string disk = diskPathIn(distroDir);
  struct stat st;
  if (stat(disk.c_str(), &st) == 0) {
    log().Info("WSL2 disk exists");
    return true;
  }
  // Only a missing path counts as "no disk". Another failure, such as a plain file where a
  // directory should be, is returned, because reading it as absence could start the engine beside
  // data it did not see.
  if (errno != ENOENT) return errs().Errorf("looking for %s: %w", disk, base::PathErrno("stat", disk, errno));
  // The answer is only as current as the map, which is why selectBoostrapper lists the
  // distributions again after a migration attempt.
  if (distros.contains(DataDistroName())) return false;
  log().Info("neither WSL2 data distro nor disk exist. Looking at WSL2MonoDistro flag");
  if (featureQuery) return featureQuery->IsEnabled(ctx, kFlagMonoDistro);
  return true;
}

// ---- the two modes ----

base::Error norvakDistroProvisioner::provision(const base::Context& ctx, DistroMap distros, const std::string& dataDir,
                                               const std::string& mainDir) {
  // The map is this method's own copy. Both calls may erase entries from it, and the deployment
  // steps below must see the result, so clearing comes first for both distributions.
  if (auto err = ensureDistroIsNotInstallingOrRunning(ctx, *wslCtl, MainDistroName(), distros)) return err;
  if (auto err = ensureDistroIsNotInstallingOrRunning(ctx, *wslCtl, DataDistroName(), distros)) return err;
  log().Infof("checking %s", MainDistroName());
  const std::string bootstrapTar = paths->BootstrapTarPath(), dataTar = paths->DataTarPath();
  if (auto err = ensureMainDistroIsDeployed(ctx, *wslCtl, distros, mainDir, bootstrapTar, paths->KindlingVersion())) {
    return errs().Wrap(err, "ensuring main distro is deployed");
  }
  log().Infof("checking %s", DataDistroName());
  return errs().Wrap(ensureDataDistroIsDeployed(ctx, *wslCtl, distros, dataTar, dataDir),
                     "ensuring data distro is deployed");
}

base::Error norvakDistroProvisioner::Bootstrap(const base::Context& ctx, const std::string& distroDir,
                                               DistroMap distros, TaskGroup& group) {
  base::Error err = withSpan(ctx, "wslEngine.deployWslDistros", [&](const base::Context& sctx) -> base::Error {
    if (auto perr = provision(sctx, distros, distroDir + "/data", distroDir + "/main")) {
      return errs().Wrap(perr, "provisioning norvak WSL distros");
    }
    log().Info("running norvak-desktop-data keep alive");
    // Comes after provisioning because the data distribution has to be registered before it can be
    // kept alive. It shares the span and the error marker with the deployment.
    return errs().Wrap(starter->keepalive(sctx, DataDistroName(), group, keepaliveTimeout),
                       "running norvak-desktop-data keep alive");
  });
  // The marker is joined in so that the caller can tell a failed deployment from a failed start of
  // kindling, whose error is returned below without it.
  if (err) return base::Join({ErrDeployingWSL2Distributions, err});
  return starter->bootstrap(ctx, group, {});
}

// Errors are collected instead of returned at once, so that a system distribution that will not
// stop does not keep the data distribution running. An empty list joins to success.
base::Error norvakDistroProvisioner::Terminate(const base::Context& ctx) {
  std::vector<base::Error> errs_;
  log().Info("terminating WSL distros");
  const std::string main = MainDistroName(), data = DataDistroName();
  if (auto err = wslCtl->TerminateDistro(ctx, main).second; err && !notFound(err)) {
    errs_.push_back(errs().Wrapf(err, "terminating WSL distro %q", main));
  }
  log().Info("WSL main distro terminated");
  log().Info("terminating WSL data distro");
  {
    // The unmount gets one second in a context of its own, so a hanging command cannot hold up the
    // stop, and the termination below still runs under the caller's full context. A failure is
    // only logged.
    auto [uctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
    if (auto err = unmountOldBindMounts(uctx, *wslCtl); err && !notFound(err)) {
      log().Warnf("unmounting old bind mounts: %v", err);
    }
    cancel();
  }
  if (auto err = wslCtl->TerminateDistro(ctx, data).second) {
    errs_.push_back(errs().Wrapf(err, "terminating WSL distro %q", data));
  }
  log().Info("WSL data distro terminated");
  return errs().Join(std::move(errs_));
}

base::Error monoDistroProvisioner::provision(const base::Context& ctx, DistroMap distros, const std::string& diskDir,
                                             const std::string& mainDir) {
  if (auto err = ensureDistroIsNotInstallingOrRunning(ctx, *wslCtl, MainDistroName(), distros)) return err;
  log().Infof("checking %s", MainDistroName());
  const std::string bootstrapTar = paths->BootstrapTarPath();
  if (auto err = ensureMainDistroIsDeployed(ctx, *wslCtl, distros, mainDir, bootstrapTar, paths->KindlingVersion())) {
    return errs().Wrap(err, "ensuring main distro is deployed");
  }
  std::error_code ec;
  std::filesystem::create_directories(diskDir, ec);
  // Set separately because creating the directory leaves the mode of an existing one unchanged and
  // is subject to the process's umask.
  if (!ec) std::filesystem::permissions(diskDir, std::filesystem::perms(0755), ec);
  if (ec) return errs().Wrap(base::PathErrno("mkdir", diskDir, ec.value()), "preparing disk dir");
  // Stored before the attach, so that a stop after a failed attach still knows the path. It must
  // come out equal to diskPathIn for the same folder, since the mode choice and the removal look
  // there.
  diskPath = diskDir + "/" + kDataDiskName;
  auto id = ensureDataDiskIsAvailable(ctx, *wslCtl, diskPath);
  if (!id.ok()) return errs().Wrap(id.error(), "ensuring data disk is available");
  diskId = *id;
  return {};
}

base::Error monoDistroProvisioner::Bootstrap(const base::Context& ctx, const std::string& distroDir, DistroMap distros,
                                             TaskGroup& group) {
  if (auto err = provision(ctx, std::move(distros), distroDir + "/disk", distroDir + "/main")) {
    return base::Join({ErrDeployingWSL2Distributions, err});
  }
  // diskId is filled in by provision, so the arguments can be built only after it has succeeded.
  return starter->bootstrap(ctx, group, {"--data-disk", diskId});
}

base::Error monoDistroProvisioner::Terminate(const base::Context& ctx) {
  std::vector<base::Error> errs_;
  // The figures are read through the system distribution, so this has to happen before it is
  // terminated and the disk is detached. Without them the stop goes on and just leaves out the
  // compaction.
  auto stats = readDiskStats(ctx);
  if (!stats.ok()) log().Warnf("reading disk usage stats: %v", stats.error());
  log().Info("terminating WSL distros");
  const std::string main = MainDistroName();
  if (auto err = wslCtl->TerminateDistro(ctx, main).second; err && !notFound(err)) {
    errs_.push_back(errs().Wrapf(err, "terminating WSL distro %q", main));
  }
  // The disk is detached after the distribution that uses it has been told to stop.
  if (auto err = wslCtl->UnmountVhdx(ctx, diskPath).second) errs_.push_back(errs().Wrap(err, "unmounting WSL disk"));
  log().Info("WSL main distro terminated");
  if (stats.ok()) {
    // A failed compaction is reported to Bugsnag but not returned, as it costs disk space and not
    // a correct stop.
    if (auto err = tryCompactVhdx(ctx, *stats)) bugsnag::FYI(errs().Wrap(err, "vhdx compaction"));
  }
  return errs().Join(std::move(errs_));
}

// ---- the shim ----

shimWslProvisioner::shimWslProvisioner(std::shared_ptr<WSLDistro> wslCtl, std::shared_ptr<WslPaths> paths,
                                       std::shared_ptr<Starter> starter, std::shared_ptr<features::Query> featureQuery,
                                       std::shared_ptr<MigrationTracker> tracker)
    : wslCtl(std::move(wslCtl)),
      paths(std::move(paths)),
      starter(std::move(starter)),
      featureQuery(std::move(featureQuery)),
      tracker(std::move(tracker)) {}

std::shared_ptr<NorvakDistroProvisioner> NewWslProvisioner(std::shared_ptr<WslPaths> paths,
                                                           std::shared_ptr<Starter> starter,
                                                           std::shared_ptr<features::Query> featureQuery,
                                                           std::shared_ptr<MigrationTracker> tracker) {
  return std::make_shared<shimWslProvisioner>(windows::wsl::wsldistro::NewWSLDistro(), std::move(paths),
                                              std::move(starter), std::move(featureQuery), std::move(tracker));
}

// distros is both input and output: after a migration attempt it is replaced by a new listing,
// which the caller then passes on to the chosen mode.
base::Result<std::shared_ptr<bootstrapper>> shimWslProvisioner::selectBoostrapper(const base::Context& ctx,
                                                                                   const std::string& distroDir,
                                                                                   DistroMap& distros,
                                                                                   int64_t compactionThresholdGb) {
  auto mono = ShouldUseMonoDistro(ctx, featureQuery.get(), distroDir, distros);
  if (!mono.ok()) return mono.error();
  if (!*mono) {
    // A failed migration does not fail the start. The choice is made again below from what is
    // there afterwards: a disk now in place gives the data disk mode, an untouched data
    // distribution the legacy one.
    if (auto err = monodistroTryMigrate(ctx, *wslCtl, featureQuery.get(), tracker.get(), distroDir)) {
      log().Warnf("monodistro-migration failed: %v", err);
      bugsnag::FYI(err);
    }
    auto again = wslCtl->ListDistros(ctx);
    if (!again.ok()) return again.error();
    distros = std::move(*again);
    mono = ShouldUseMonoDistro(ctx, featureQuery.get(), distroDir, distros);
    if (!mono.ok()) return mono.error();
  }
  if (*mono) {
    log().Info("provisioning the WSL2 engine using a data disk");
    (void)bugsnag::AddDimension("wsl2ProvisioningMode", "monodistribution");
    return std::shared_ptr<bootstrapper>(std::make_shared<monoDistroProvisioner>(
        wslCtl, paths, starter, compactVhdxThreshold(ctx, featureQuery.get(), compactionThresholdGb)));
  }
  log().Info("provisioning the WSL2 engine using the data distribution");
  (void)bugsnag::AddDimension("wsl2ProvisioningMode", "legacy");
  return std::shared_ptr<bootstrapper>(std::make_shared<norvakDistroProvisioner>(wslCtl, paths, starter));
}

base::Error shimWslProvisioner::Bootstrap(const base::Context& ctx, const EngineSettings& settings, TaskGroup& group) {
  auto distros = wslCtl->ListDistros(ctx);
  if (!distros.ok()) return errs().Wrap(distros.error(), "listing WSL distros");
  auto chosen = selectBoostrapper(ctx, settings.CustomWslDistroDir, *distros, settings.WslDiskCompactionThresholdGb);
  if (!chosen.ok()) return chosen.error();
  {
    // The delegate is published before its start runs, so a stop can reach a start that is in
    // progress or has failed. The lock covers just the assignment; held during the start, it would
    // block that stop.
    std::lock_guard l(mu_);
    delegate = *chosen;
  }
  // Uses the local pointer, since another start may have replaced the delegate by now.
  return (*chosen)->Bootstrap(ctx, settings.CustomWslDistroDir, std::move(*distros), group);
}

base::Error shimWslProvisioner::TerminateNorvakWslDistros(const base::Context& ctx) {
  std::shared_ptr<bootstrapper> d;
  {
    // The copy keeps the bootstrapper alive outside the lock, even if a new start replaces the
    // delegate meanwhile. The delegate is not cleared, so a repeated stop goes to the same object.
    std::lock_guard l(mu_);
    d = delegate;
  }
  if (!d) return errs().New("unexpected nil delegate on termination");
  return d->Terminate(ctx);
}

// Needs no earlier start and no delegate: it works from the distribution names and the folder
// alone and covers the data of both modes. Errors are collected so that one failed removal does
// not prevent the next.
base::Error shimWslProvisioner::Unprovision(const base::Context& ctx, const std::string& distroDir, bool keepData) {
  return withSpan(ctx, "wslEngine.unprovision", [&](const base::Context& sctx) {
    std::vector<base::Error> errs_;
    const std::string main = MainDistroName(), data = DataDistroName();
    if (auto err = wslCtl->UnregisterDistro(sctx, main); err && !notFound(err)) {
      errs_.push_back(errs().Wrapf(err, "unregistering WSL distro %s", main));
    }
    if (!keepData) {
      if (auto err = wslCtl->UnregisterDistro(sctx, data); err && !notFound(err)) {
        errs_.push_back(errs().Wrapf(err, "unregistering WSL distro %q", data));
      }
      const std::string disk = diskPathIn(distroDir);
      auto fresh = windows::wsl::wsldistro::NewWSLDistro();
      // The disk is detached before its file is deleted, because WSL keeps an attached file in
      // use. A file that does not exist is fine here.
      if (auto err = fresh->UnmountVhdx(sctx, disk).second; err && !base::Is(err, ErrWSLFileNotFound)) {
        errs_.push_back(errs().Errorf("unmounting data disk: %w", err));
      }
      std::error_code ec;
      // Removing a path that does not exist leaves ec clear, so an installation without a data
      // disk passes.
      std::filesystem::remove_all(disk, ec);
      if (ec) errs_.push_back(base::PathErrno("remove", disk, ec.value()));
    }
    return errs().Join(std::move(errs_));
  });
}

}  // namespace norvak::corehost::engines::wslengine::wslprovisioner
