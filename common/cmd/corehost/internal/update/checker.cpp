/*
 * Keeps the update state of the running product and moves it from a check through download and
 * preparation to the launch of the installer. Settings changes, feature changes, a timer and
 * direct calls lead to a check, which fetches the appcast, lets the parser choose a target and may
 * look for module updates. The state and the target's checksum are shared under the lock m. A
 * change meant for the subscriber is copied with a sequence number under that lock and published
 * after its release. Initialize has to run first, since it loads the versions that the checks
 * compare against.
 */
#include "common/cmd/corehost/internal/update/checker.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <sys/stat.h>

#include "base/atoi.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::update {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("updater");
  return l;
}

namespace st = backend::update;
// A marker in place of a URL: check() compares against it and then skips the appcast request
// altogether.
constexpr const char* kNoFetch = "DoNoFetchAppcast";
constexpr const char* kAdminLocked = "adminSettingsLocked";
constexpr const char* kNotSupported = "updateNotSupported";

// Both flags are needed: updates that are switched off without the lock do not count as disabled
// by the administrator.
bool adminLocked(const updateSettings& s) { return s.DisableUpdate.Value && s.DisableUpdate.Locked; }
bool inAppDisabled(const updateSettings& s) { return s.InstallType == "msstore"; }
bool is(const State& s, std::string_view status) { return s.UpdateStatus == status; }

// Returns 0 on failure and clears usable, which it never sets back to true. One flag can thus be
// passed through several conversions and tells at the end whether all of them worked.
int64_t toNumber(const std::string& text, bool& usable, const char* what, bool logIt) {
  auto v = base::Atoi<int64_t>(text);
  if (v.ok()) return *v;
  if (logIt) log().Warnf("converting %s string to number, %v", what, v.error());
  usable = false;
  return 0;
}

}  // namespace

const base::Error ErrNoUpdate = base::Error::New("no update available");
const base::Error ErrCannotApply =
    base::Error::New("cannot apply update, verify the update is downloaded or its preparation is not on going");
const base::Error ErrNotDownloaded = base::Error::New("update failed to prepare or not downloaded");
const base::Error ErrAdminDisabled = base::Error::New("updates have been disabled by your administrator");
const base::Error ErrNotSupported = base::Error::New("updates have been disabled because they are not supported");

Checker::Checker(CheckerDeps d) : deps(std::move(d)) {
  // An unattended run makes no appcast request in its checks until OverrideAppcastURL replaces
  // this marker.
  if (deps.unattended) appcastURLOverride = kNoFetch;
}

// Stop may already have been called by the owner, so it has to bear a second run.
Checker::~Checker() { Stop(); }

void Checker::Stop() {
  // The group's context goes first: a check holds the lock through its appcast request, and
  // that request ends with the context, so the stop never waits for the check's bound.
  tasks.Stop();
  // The watchers go before the timer: a settings change handled after disable() could call
  // enable() and set up a new timer.
  settingsWatch.Reset();
  featuresWatch.Reset();
  disable();
}

base::Error Checker::Initialize(const base::Context& ctx) {
  std::unique_lock lock(m);
  auto v = deps.versions();
  if (!v.ok()) return base::Wrap(v.error(), "loading versions");
  current = *v;
  const auto s = deps.settings();
  state = {};
  state.UpdateStatus = std::string(st::kUpToDate);
  state.CurrentBuild = current.BuildNumber;
  state.CurrentVersion = current.AppVersion;
  state.InAppUpdateDisabled = inAppDisabled(s);
  if (state.InAppUpdateDisabled) {
    log().Info("Disabling automatic updates");
    // disable() takes m itself, so the lock must be released before the call. This path returns
    // without watchers, so later settings changes start no checks here.
    lock.unlock();
    disable();
    return {};
  }
  lock.unlock();
  // The watchers follow their channels from the event loop until the checker stops or ctx ends.
  auto [both, cancel] = base::WithCancel(tasks.context());
  watchCtx = both;
  // The watchers' context descends from the task group, and this ties it to the caller's ctx as
  // well, so the end of either one stops them.
  watchStop = base::AfterFunc(ctx, cancel);
  if (deps.settingsChanges) {
    // onSettingsChange compares each new value with lastSettings, so it needs a starting value
    // before the first change arrives.
    lastSettings = deps.settings();
    settingsWatch = base::Follow<updateSettings>("update settings watcher", *deps.settingsChanges, watchCtx,
                                                 [this](std::optional<updateSettings> next) {
                                                   if (next) onSettingsChange(*next);
                                                 });
  }
  if (deps.broadcaster) {
    auto [value, changes] = deps.broadcaster->Register(watchCtx, "UpdateChecker", "DesktopModules");
    (void)value;
    // Kept in a member so that the channel lives on after this method returns, while the watcher
    // still reads from it.
    featureChanges = changes;
    featuresWatch = base::Follow<features::FeatureChangeEvent>(
        "update feature watcher", *featureChanges, watchCtx,
        [this](std::optional<features::FeatureChangeEvent> change) {
          if (change) triggerBackgroundUpdate(watchCtx);
        });
  }
  return {};
}

void Checker::onSettingsChange(const updateSettings& next) {
  updateSettings& old = lastSettings;
  auto text = [](const updateSettings& s) { return base::json::Marshal(s).value_or("{}"); };
  log().Infof("current: %s", text(old));
  log().Infof("new: %s", text(next));
  {
    std::unique_lock lock(m);
    // The first match wins: an unattended run with nightly builds gets 15 seconds, not one hour.
    // The value only reaches a timer when enable() creates one; a timer already running keeps its
    // old period.
    checkPeriod = deps.developerMode            ? std::chrono::hours(6)
                  : deps.unattended             ? base::Duration(std::chrono::seconds(15))
                  : next.UseNightlyBuildUpdates ? base::Duration(std::chrono::hours(1))
                                                : base::Duration(std::chrono::hours(6));
  }
  // Here the plain switch is enough, locked or not: the timer stops and no check is started for
  // this change.
  if (next.DisableUpdate.Value) {
    disable();
    old = next;
    return;
  }
  // Dropping the timer makes the enable() below build a new one with the new period, for example
  // one hour after a switch to nightly builds. Turning automatic download off does not come here
  // and leaves the timer alone.
  if ((next.AutoDownloadUpdates && !old.AutoDownloadUpdates) ||
      next.UseNightlyBuildUpdates != old.UseNightlyBuildUpdates) {
    disable();
    log().Info("trigger background check for update / background downloading");
  }
  // A check holds m through its network request, so it runs as a task and does not hold up the
  // event loop that delivers the settings.
  tasks.Go("update background check", [this](const base::Context& own) { triggerBackgroundUpdate(own); });
  enable();
  old = next;
}

void Checker::enable() {
  std::unique_lock lock(m);
  // A second call keeps the existing timer, so repeated settings changes do not pile up timers.
  if (enabled) return;
  enabled = true;
  const base::Duration period = checkPeriod;
  lock.unlock();
  // A timer of the event loop between the checks, not a thread that sleeps.
  auto checks = std::make_unique<base::Periodic>("update periodic check", period, [this, period]() -> base::Duration {
    const base::Context& ctx = tasks.context();
    if (!ctx.IsDone()) triggerBackgroundUpdate(ctx);
    return period;
  });
  lock.lock();
  periodic = std::move(checks);
}

void Checker::disable() {
  std::unique_ptr<base::Periodic> checks;
  {
    std::unique_lock lock(m);
    enabled = false;
    // The timer is moved out under the lock but destroyed after its release. Destruction waits for
    // a running check, and that check needs m, so destroying it here would deadlock.
    checks = std::move(periodic);
  }
  checks.reset();  // waits for a check under way, whose request ends with the group's context
}

// The caller must hold m exclusively, as state is written. The administrator's lock wins over the
// in-app restriction; with neither, the status stays as it is.
void Checker::statusOverrideLocked(const updateSettings& s) {
  if (adminLocked(s)) {
    state.UpdateStatus = kAdminLocked;
  } else if (state.InAppUpdateDisabled) {
    state.UpdateStatus = kNotSupported;
  }
}

// The caller must hold m, so that the number, the copied state and the publisher belong to the
// same change. Numbers grow by one with each change.
Checker::Publication Checker::changedLocked() { return {++changes, state, publisher}; }

void Checker::publish(const Publication& p) {
  // Called without m held and ahead of the sequence test, so it also sees states that are then
  // dropped as outdated.
  if (deps.beforePublish) deps.beforePublish(p.state);
  std::lock_guard order(publishing);
  // A later change already went out: this one is older and would leave the subscriber behind.
  if (p.sequence <= published) return;
  published = p.sequence;
  p.publisher(p.state);
}

// The edit runs with m held, so it must not call a method that takes the lock, such as GetState or
// setStatus itself.
void Checker::setStatus(std::function<void(State&)> edit) {
  Publication p;
  {
    std::unique_lock lock(m);
    edit(state);
    p = changedLocked();
  }
  publish(p);
}

// The lock is held from start to end, the requests included, so checks run one after another and
// GetState waits for a check under way. The manual flag also decides which releases are considered
// and whether a download in progress may be overwritten; dryRun reports a selection without
// storing it.
State Checker::check(const base::Context& ctx, bool manual, bool dryRun) {
  std::unique_lock lock(m);
  const std::string oldStatus = state.UpdateStatus;
  const auto settings = deps.settings();
  const bool acceptNewest = manual || settings.AcceptCanaryUpdates;
  // Work goes on in a copy, so a dry run or a busy state can discard it. Without a fetch this copy
  // is also the starting point, with the earlier target still in it.
  State next = state;
  std::string nextChecksum = targetChecksum;
  bool failed = false;
  State result;
  if (appcastURLOverride != kNoFetch) {
    auto got = deps.appcast->Get(ctx, appcastURLOverride, settings.UseNightlyBuildUpdates);
    if (!got.appcast.ok()) {
      // The error goes to the caller through result only; the stored state keeps its earlier
      // target and status.
      result = ErrorState("failed to get appcast: ", got.appcast.error(), current, state.InAppUpdateDisabled);
      failed = true;
    } else {
      auto selected = deps.parser->Parse(*got.appcast, current, acceptNewest, state.InAppUpdateDisabled);
      next = selected.state;
      nextChecksum = selected.checksum;
      log().Infof("appcast parsed : %v - targetURL: %s", base::json::Marshal(got.appcast->Version).value_or(""),
                  state.TargetUrl);
      state.AppcastUrl = got.url;
      next.AppcastUrl = got.url;
    }
  }
  if (!failed) {
    bool usable = true;
    // An empty target is normal before the first find and is not logged, but it still clears
    // usable, so the comparison of old and new target below is skipped.
    const int64_t oldTarget = toNumber(state.TargetBuild, usable, "currentTarget", !state.TargetBuild.empty());
    const int64_t currentBuild = toNumber(current.BuildNumber, usable, "currentBuild", true);
    const int64_t newTarget = toNumber(next.TargetBuild, usable, "newTarget", usable && !next.TargetBuild.empty());
    // An update is ready to install and the appcast now offers a newer one. With 110 prepared and
    // 120 offered, 120 > 110 stores the new target under a status of its own; an equal or older
    // offer changes nothing here.
    if (!manual && !dryRun && usable && oldStatus == st::kPrepareInstallComplete && is(next, st::kUpdateAvailable) &&
        newTarget > oldTarget) {
      state = next;
      targetChecksum = nextChecksum;
      state.UpdateStatus = std::string(st::kPrepareInstallCompleteUpdateAvailable);
    }
    // The copy may still hold the modules of an earlier check, and the loop below appends.
    next.ModuleDetails.clear();
    // Modules are looked at only when the product itself has nothing newer. An up-to-date result
    // has an empty target, which counts as 0 and so passes this test.
    if (newTarget <= currentBuild && deps.modules) {
      log().Info("Refresh module info when checking Desktop updates");
      if (auto err = deps.modules->Refresh(ctx)) {
        log().Warnf("failed to refresh module info %s: %v", current.AppVersion, err);
      }
      auto listed = deps.modules->ListModuleUpdates(ctx);
      std::vector<backend::modules::Module> mods;
      if (!listed.ok()) {
        log().Warnf("failed to get module updates for ND %s: %v", current.AppVersion, listed.error());
      } else {
        mods = *listed;
      }
      if (!mods.empty()) {
        int64_t total = 0;
        std::vector<std::string> lines;
        for (const auto& mod : mods) {
          // A module without a size for this platform is still listed; it just adds nothing to the
          // total.
          auto size = mod.Source.Sizes.find("windows/amd64");
          if (size == mod.Source.Sizes.end()) {
            log().Errorf("module %s does not have a size for %s/%s", mod.Name, "windows", "amd64");
          } else {
            total += size->second;
          }
          next.ModuleDetails.push_back({mod.CurrentVersion, mod.Label, mod.Name, mod.Version});
          std::string line = base::Sprintf("- %s %s", mod.Label, mod.Version);
          if (!mod.Changelog.empty()) line += base::Sprintf(": %s", mod.Changelog);
          lines.push_back(line);
        }
        next.Highlights = base::Join(lines, "\n");
        next.TargetLength = std::to_string(total);
        next.UpdateStatus = std::string(st::kModuleUpdateAvailable);
      } else if (is(next, st::kModuleUpdateAvailable)) {
        next.UpdateStatus = std::string(st::kUpToDate);
      }
    }
    const bool busy = oldStatus == "preparingInstall" || oldStatus == st::kPrepareInstallComplete ||
                      oldStatus == st::kBackgroundDownloadComplete || oldStatus == st::kDownloadingInBackground ||
                      oldStatus == st::kPrepareInstallCompleteUpdateAvailable;
    // A background check must not replace the target while it is being downloaded, prepared or
    // waiting to be installed. This test comes before the dry run, so a dry run gets the stored
    // state then too.
    if (!manual && busy) {
      result = state;
    } else if (dryRun) {
      result = next;
    } else {
      state = next;
      // State and checksum describe the same target and have to change together, or the downloader
      // would compare a file with the digest of another.
      targetChecksum = nextChecksum;
      log().Infof("new update state: %s", state.String());
      if (!manual) std::fprintf(stderr, "exit: %s\n\n", state.String().c_str());
      result = state;
    }
  }
  statusOverrideLocked(settings);
  const Publication p = changedLocked();
  lock.unlock();
  publish(p);
  return result;
}

// A manual check may take the newest release and replaces the state even while a download is under
// way.
State Checker::Check(const base::Context& ctx) { return check(ctx, true, false); }
State Checker::CheckAppcastFetch(const base::Context& ctx) { return check(ctx, false, true); }

void Checker::triggerBackgroundUpdate(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, deps.backgroundTimeout);
  State s = check(ctx, false, false);
  // The time limit covers the check alone; a download that follows is not bound by it.
  cancel();
  log().Infof("checking for new update in background: %s", s.String());
  if (is(s, st::kUpdateAvailable) && !s.InAppUpdateDisabled && deps.settings().AutoDownloadUpdates) {
    if (auto err = automaticUpdate()) log().Errorf("failed in background check for update: %v", err);
  }
}

State Checker::GetState() {
  std::shared_lock lock(m);
  return state;
}

State Checker::Reset() {
  std::unique_lock lock(m);
  const auto s = deps.settings();
  State fresh;
  fresh.UpdateStatus = std::string(st::kUpToDate);
  // The appcast URL survives the reset, while target, downloaded file and error text are dropped.
  fresh.AppcastUrl = state.AppcastUrl;
  fresh.CurrentBuild = current.BuildNumber;
  fresh.CurrentVersion = current.AppVersion;
  fresh.InAppUpdateDisabled = inAppDisabled(s);
  state = fresh;
  targetChecksum.clear();
  statusOverrideLocked(s);
  return state;
}

void Checker::RegisterPublisher(std::function<void(const State&)> p) {
  Publication first;
  {
    std::unique_lock lock(m);
    publisher = p;
    deps.downloader->RegisterProgress(p);
    // Counting this as a change gives the new subscriber the current state at once, without
    // waiting for the next event.
    first = changedLocked();
  }
  publish(first);
}

void Checker::OverrideAppcastURL(const std::string& url) {
  std::unique_lock lock(m);
  // Outside unattended runs the call is ignored without an error.
  if (!deps.unattended) return;
  appcastURLOverride = url;
  state.AppcastUrl = url;
}

void Checker::UpdateLoginInfo() {
  std::unique_lock lock(m);
  const auto s = deps.settings();
  if (adminLocked(s)) {
    state.UpdateStatus = kAdminLocked;
  } else if (inAppDisabled(s)) {
    state.UpdateStatus = kNotSupported;
  } else {
    // m is held here and the check takes it again, so a direct call would deadlock; as a task the
    // check waits until this method has returned.
    tasks.Go("update background check", [this](const base::Context& own) { triggerBackgroundUpdate(own); });
  }
}

base::Result<std::string> Checker::GetHighlights(const base::Context& ctx, const std::string& version) {
  std::unique_lock lock(m);
  // The marker is no URL, so it is turned into an empty override, which selects the default
  // appcast.
  auto got = deps.appcast->Get(ctx, appcastURLOverride == kNoFetch ? "" : appcastURLOverride,
                               deps.settings().UseNightlyBuildUpdates);
  if (!got.appcast.ok()) return got.appcast.error();
  for (const auto& item : got.appcast->Items) {
    if (item.AppVersion == version && !item.Highlights.empty()) return item.Highlights[0].Description;
  }
  // An unknown version, or one without highlights, yields an empty string and no error.
  return std::string();
}

// ---- download and installation ----

base::Error Checker::initDownload() {
  base::Error err;
  Publication p;
  {
    std::unique_lock lock(m);
    if (adminLocked(deps.settings())) {
      err = ErrAdminDisabled;
    } else if (is(state, st::kUpdateAvailable)) {
      if (state.InAppUpdateDisabled) {
        err = ErrNotSupported;
      } else {
        // Test and change happen under one lock, so of two callers only the first starts a
        // download; the second finds the new status and gets ErrNoUpdate.
        state.UpdateStatus = std::string(st::kDownloadingInBackground);
        deps.track("EventDownloadBackgroundUpdate", base::json::Any::object());
      }
    } else {
      err = ErrNoUpdate;
    }
    p = changedLocked();
  }
  publish(p);
  return err;
}

base::Error Checker::DownloadAndPrepareInstall() {
  // The claim is made before the task starts, so a refusal reaches the caller directly, while a
  // failed download shows up only in the published state.
  if (auto err = initDownload()) return err;
  tasks.Go("update download", [this](const base::Context&) { downloadAndPrepareInstall(); });
  return {};
}

void Checker::downloadAndPrepareInstall() {
  State copy;
  std::string checksum;
  {
    // Copied so that the long download runs without the lock and other callers can still read the
    // state.
    std::shared_lock lock(m);
    copy = state;
    checksum = targetChecksum;
  }
  log().Infof("downloading %s", copy.TargetUrl);
  auto path = deps.downloader->DownloadInstaller(copy, checksum);
  if (!path.ok()) {
    setStatus([&](State& s) {
      s.ErrorMessage = path.error().Message();
      s.UpdateStatus = "backgroundDownloadCompletionFailed";
      deps.track("EventBackgroundDownloadCompletionFailed",
                 {{"Error", path.error().Message() + "," + ErrNotDownloaded.Message()}});
    });
  } else {
    setStatus([&](State& s) {
      s.DownloadedFilePath = *path;
      s.UpdateStatus = std::string(st::kBackgroundDownloadComplete);
      deps.track("EventBackgroundDownloadCompleted", base::json::Any::object());
    });
    prepareInstall(*path);
  }
  std::unique_lock lock(m);
  statusOverrideLocked(deps.settings());
}

void Checker::prepareInstall(const std::string&) {
  // Two separate edits, so that both steps are published in turn.
  setStatus([&](State& s) {
    s.UpdateStatus = "preparingInstall";
    deps.track("EventPrepareInstall", {{"Action", "preparingInstall"}});
  });
  // Nothing to prepare on this platform.
  setStatus([&](State& s) {
    s.UpdateStatus = std::string(st::kPrepareInstallComplete);
    deps.track("EventPrepareInstall", {{"Action", "prepareInstallComplete"}});
  });
}

base::Error Checker::automaticUpdate() {
  if (adminLocked(deps.settings())) return ErrAdminDisabled;
  // The skipped cases from here on return no error, as triggerBackgroundUpdate would log one as a
  // failure.
  if (deps.isLocalBuild && deps.isLocalBuild()) {
    log().Info("local build: ignoring automatic update");
    return {};
  }
  State copy = GetState();
  if (copy.InAppUpdateDisabled) {
    log().Info("in-app update disabled: ignoring automatic update");
    return {};
  }
  if (!is(copy, st::kUpdateAvailable)) {
    log().Infof("bad status, ignoring automatic update: %s", copy.UpdateStatus);
    return {};
  }
  // The status may have changed since the copy was taken; initDownload tests it again under the
  // lock.
  if (auto err = initDownload()) return base::Errorf("downloading automatic update: %w", err);
  downloadAndPrepareInstall();
  copy = GetState();
  // The download returns nothing, so its failure can be read only from the status it left.
  if (copy.UpdateStatus == "prepareInstallFailed" || copy.UpdateStatus == "backgroundDownloadCompletionFailed") {
    return base::Errorf("downloading automatic update: %v", copy.String());
  }
  log().Infof("automatic update: %s", copy.String());
  return {};
}

base::Error Checker::Apply(const base::Context& ctx) {
  deps.track("ActionMenuInstallBackgroundUpdate", base::json::Any::object());
  base::Error err = doApply(ctx);
  if (err && deps.report) {
    // Reported from a task, so the caller gets the error without waiting for the report.
    tasks.Go("update error report", [this, err](const base::Context&) {
      std::shared_lock lock(m);
      deps.report(base::Wrap(err, "applying update"), base::json::Marshal(state).value_or("{}"));
    });
  }
  return err;
}

base::Error Checker::doApply(const base::Context& ctx) {
  bool modules = false;
  {
    std::shared_lock lock(m);
    const auto& s = state.UpdateStatus;
    // Once the status is "installing" it is not in this list, so a further call is refused until
    // the installation fails or a new status is set.
    if (s != st::kBackgroundDownloadComplete && s != st::kPrepareInstallComplete && s != "prepareInstallFailed" &&
        s != st::kModuleUpdateAvailable) {
      return ErrCannotApply;
    }
    // Remembered now, because the status is overwritten with "installing" before the two kinds of
    // update part ways.
    modules = s == st::kModuleUpdateAvailable;
  }
  if (deps.setUpdateInstallTime) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A failure to record the time is only logged and does not stop the update.
    if (auto err = deps.setUpdateInstallTime(now)) log().Warnf("recording the install time: %v", err);
  }
  setStatus([&](State& s) {
    s.UpdateStatus = std::string(st::kInstalling);
    deps.track("EventInstallingUpdate", base::json::Any::object());
  });
  if (modules) {
    base::Error err;
    Publication p;
    {
      // The module updates run with m held, so checks and state queries wait until they are done.
      std::unique_lock lock(m);
      log().Warnf("Applying module updates: %d modules\n", state.ModuleDetails.size());
      err = deps.modules ? deps.modules->ApplyModuleUpdates(ctx) : base::Error::New("no modules service");
      if (err) {
        state.UpdateStatus = std::string(st::kUpdateError);
        state.ErrorMessage = err.Message();
      } else {
        state.UpdateStatus = std::string(st::kUpToDate);
      }
      p = changedLocked();
    }
    publish(p);
    return err;
  }
  State copy = GetState();
  log().Warnf("Applying Desktop update: %s(%s)\n", copy.TargetVersion, copy.TargetBuild);
  base::Error err = launchInstaller();
  if (err && !copy.FallbackUrl.empty()) {
    log().Warnf("using fallback URL %s after getting an error: %v\n", copy.FallbackUrl, err);
    {
      std::unique_lock lock(m);
      state.TargetUrl = state.FallbackUrl;
      state.FallbackUrl.clear();
    }
    downloadAndPrepareInstall();
    copy = GetState();
    if (copy.UpdateStatus == "prepareInstallFailed" || copy.UpdateStatus == "backgroundDownloadCompletionFailed") {
      return base::Error::New(copy.ErrorMessage);
    }
    return launchInstaller();
  }
  return err;
}

base::Error Checker::launchInstaller() {
  State copy;
  std::string checksum;
  {
    // Read under one lock, so that path, target and checksum belong together.
    std::shared_lock lock(m);
    copy = state;
    checksum = targetChecksum;
  }
  // The file has waited in the cache folder since its download: it is checked again right
  // before it runs.
  if (auto err = deps.downloader->Verify(copy.DownloadedFilePath, copy, checksum)) {
    return base::Wrap(base::Wrap(err, "verifying downloaded installer"), "launching downloaded installer");
  }
  // The file needs the execute permission before Start; 0700 gives it to the owner and shuts out
  // other users.
  if (::chmod(copy.DownloadedFilePath.c_str(), 0700) != 0) {
    return base::Errorf("launching downloaded installer: chmod: %s", std::strerror(errno));
  }
  const auto s = deps.settings();
  auto cmd = std::make_shared<base::Command>(copy.DownloadedFilePath,
                                             InstallerArgs(deps.unattended, s.AlwaysRunService || s.RunWinServiceInWslMode));
  if (auto err = cmd->Start()) return base::Wrap(err, "launching downloaded installer");
  // The method returns as soon as the installer has started. If the installer then fails, the
  // status goes back to prepared, which doApply accepts, so the user can try again without a new
  // download.
  tasks.Go("update installer wait", [this, cmd](const base::Context&) {
    if (auto err = cmd->Wait()) {
      log().Errorf("installing new version: %v", err);
      setStatus([](State& s) {
        s.UpdateStatus = std::string(st::kPrepareInstallComplete);
        s.ErrorMessage = "failed to install update";
      });
    }
  });
  return {};
}

}  // namespace norvak::corehost::update
