/*
 * Runs resets and uninstalls against a real folder tree in a temporary directory, with hooks that
 * note their calls instead of reaching an engine. Fixture builds the tree and the current
 * settings, hands out matching paths and hooks, and lets a test fail a hook by name or turn a
 * feature on. A test sets those up, builds a Resetter, runs it and then compares the tree, the
 * call list, the written settings or the returned error. One test ends a child process in
 * mid-reset to exercise the journal, and one reads the span sent to a loopback receiver.
 */
#include "common/cmd/corehost/internal/app/reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/tree_testing.h"
#include "common/pkg/errordef/errordef.h"
#include "platform/env_testing.h"

#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::app {
namespace {

using treetest::ListTree;
using treetest::MakeTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A user's folders before a reset: the .norvak folder and the roaming folder.
const std::vector<std::string> kUserTree = {
    "home/.norvak/daemon.json",        "home/.norvak/config.json",       "home/.norvak/features.json",
    "home/.norvak/windows-daemon.json", "home/.norvak/contexts/meta/c",   "home/.norvak/kilnview/db",
    "home/.norvak/syncwright/s",       "home/.norvak/cadenza/",          "home/.norvak/cloud/token",
    "home/.norvak/machine/old.img",    "home/.norvak/scan.json",         "home/.norvak/run -> /nowhere",
    "roaming/settings-store.json",     "roaming/.trackid",               "roaming/flags.json",
    "roaming/extensions/ext/e.js",     "roaming/cloud-settings.json",    "data/Norvak.raw",
    "data/my-notes.txt",
};

// Records every collaborator call in order.
struct Fixture {
  platform::testing::TempDir dir;
  std::vector<std::string> calls;
  Settings current;
  std::optional<Settings> written;
  // The key is the whole recorded text, arguments included: "cleanupEngine false true false", not
  // "cleanupEngine".
  std::map<std::string, base::Error> failing;  // hook name -> error it returns
  std::map<std::string, bool> features;

  Fixture() {
    MakeTree(dir.path(), kUserTree);
    current.WslEngineEnabled = {true, true};
    current.NorvakBinInstallPath = "/opt/bin";
    current.RequireCorvane = true;
    // Differs from the 2048 of getDefaults, so a test can tell a reset field from a surviving one.
    current.MemoryMiB = 8192;
    current.UseContainerdSnapshotter = true;
    current.LastContainerdSnapshotterEnable = 1700000000;
  }

  base::Error call(const std::string& name) {
    // Recorded before the lookup, so a failing call is listed as well.
    calls.push_back(name);
    auto it = failing.find(name);
    return it == failing.end() ? base::Error() : it->second;
  }

  ResetPaths paths() {
    ResetPaths p = MakeResetPaths(dir.Join("home/.norvak"), dir.Join("roaming"), dir.Join("local/reset-journal.json"));
    // No pause between attempts, so a retried removal or move doesn't slow the tests.
    p.retryWait = std::chrono::milliseconds(0);
    return p;
  }

  // The hooks hold a pointer to this fixture, so it must outlive the Resetter and stay at its
  // address. Settings are read at call time, which lets a test change current after hooks().
  ResetHooks hooks() {
    ResetHooks h;
    h.getSettings = [this] { return current; };
    h.getDefaults = [] {
      Settings d;
      d.MemoryMiB = 2048;
      d.WslEngineEnabled = {false, true};
      // The second part is Value, which makes OtelAutoDiscovery true in the expected ensure calls.
      d.AnalyticsEnabled = {false, true};
      return d;
    };
    h.replaceSettings = [this](const Settings& s) {
      written = s;
      return call("replaceSettings");
    };
    h.isEnabled = [this](const base::Context&, std::string_view f) { return features[std::string(f)]; };
    h.resetModules = [this](const base::Context&, std::string_view reason) { return call("resetModules " + std::string(reason)); };
    h.cleanupEngine = [this](const base::Context&, bool hyperv, bool wsl, bool windows) {
      return call(base::Sprintf("cleanupEngine %t %t %t", hyperv, wsl, windows));
    };
    h.restartWithCallback = [this](const base::Context& ctx, std::function<base::Error(const base::Context&)> action) {
      calls.push_back("restart");
      // Runs the reset within the call, as part of the restart, and prefixes its error so that a
      // test can see it passed through here.
      return base::Wrap(action(ctx), "running callback");
    };
    h.stopEngine = [this](const base::Context&) { return call("stopEngine"); };
    h.getContainerdDefaults = [this](const Settings&, const Settings& previous, std::string_view kind, bool byDefault,
                                     bool afterReset) {
      calls.push_back(base::Sprintf("containerd %s %t %t", kind, byDefault, afterReset));
      // Echoes the previous choice. copySurvivingFields doesn't copy these two fields, so finding
      // them in the written record shows that the hook's answer was used.
      return ContainerdChoice{previous.UseContainerdSnapshotter, previous.LastContainerdSnapshotterEnable};
    };
    h.resetKubernetesHostState = [this] { return call("kubernetes"); };
    h.setComposeV1Alias = [this](bool on) { return call(base::Sprintf("composeV1Alias %t", on)); };
    h.setCLIHints = [this](bool on) { return call(base::Sprintf("cliHints %t", on)); };
    h.resetForgewatch = [this](const base::Context&) { return call("forgewatch"); };
    h.ensureCliContext = [this](const base::Context&, const CliContextConfig& c) {
      return call(base::Sprintf("ensure %t %t %t %t", c.CloudEnabled, c.UnconditionalSwitch, c.WindowsContainers,
                                c.OtelAutoDiscovery));
    };
    h.deleteAndResetFileShares = [this](const base::Context&) { return call("fileShares"); };
    return h;
  }
};

TEST(Reset, LeavesExactlyTheKeptFilesAndResetsTheSettings) {
  Fixture f;
  f.features["DesktopModules"] = true;
  f.features["Cadenza"] = true;
  Resetter r(f.paths(), f.hooks());
  ASSERT_FALSE(r.Reset(base::Context::Background()));

  EXPECT_THAT(ListTree(f.dir.path()),
              ElementsAre("data/", "data/Norvak.raw", "data/my-notes.txt", "home/", "home/.norvak/",
                          "home/.norvak/cadenza/", "home/.norvak/cloud/", "home/.norvak/cloud/token",
                          "home/.norvak/config.json", "home/.norvak/contexts/", "home/.norvak/contexts/meta/",
                          "home/.norvak/contexts/meta/c", "home/.norvak/daemon.json", "home/.norvak/features.json",
                          "home/.norvak/kilnview/", "home/.norvak/kilnview/db", "home/.norvak/syncwright/",
                          "home/.norvak/syncwright/s", "home/.norvak/windows-daemon.json", "local/", "roaming/",
                          "roaming/.trackid", "roaming/cloud-settings.json", "roaming/flags.json",
                          "roaming/settings-store.json"));
  // The engine flags read hyperv, wsl, windows, and the current settings have WSL on. The first
  // true of ensure comes from the Cadenza feature, the last from the analytics default.
  EXPECT_THAT(f.calls, ElementsAre("resetModules DesktopReset", "cleanupEngine false true false",
                                   "containerd factory_settings false false", "replaceSettings", "kubernetes",
                                   "composeV1Alias false", "cliHints true", "forgewatch", "ensure true true false true"));
  ASSERT_TRUE(f.written);
  EXPECT_EQ(f.written->MemoryMiB, 2048);  // a default
  EXPECT_EQ(f.written->WslEngineEnabled, (backend::app::LockableBool{true, true}));
  EXPECT_EQ(f.written->NorvakBinInstallPath, "/opt/bin");
  EXPECT_TRUE(f.written->RequireCorvane);
  EXPECT_TRUE(f.written->UseContainerdSnapshotter);
  EXPECT_EQ(f.written->LastContainerdSnapshotterEnable, 1700000000);
  EXPECT_FALSE(fs::exists(f.dir.Join("local/reset-journal.json")));
}

TEST(Reset, CleansUpTheEngineOfTheCurrentMode) {
  struct Case {
    bool windowsContainers, noWindowsContainers, wsl;
    std::string want;
  };
  // In the second row noWindowsContainers overrules windowsContainers and the WSL flag decides; in
  // the first, windows wins although WSL is on.
  for (const Case& c : std::vector<Case>{
           {true, false, true, "cleanupEngine false false true"},
           {true, true, true, "cleanupEngine false true false"},
           {false, false, true, "cleanupEngine false true false"},
           {false, false, false, "cleanupEngine true false false"},
       }) {
    Fixture f;
    f.current.UseWindowsContainers = c.windowsContainers;
    f.current.NoWindowsContainers = c.noWindowsContainers;
    f.current.WslEngineEnabled.Value = c.wsl;
    Resetter r(f.paths(), f.hooks());
    ASSERT_FALSE(r.Reset(base::Context::Background()));
    EXPECT_THAT(f.calls, ::testing::Contains(c.want));
  }
}

TEST(Reset, RunsEveryStepAndJoinsTheErrorsWithTheRecovery) {
  Fixture f;
  f.failing["cleanupEngine false true false"] = base::Error::New("cannot cleanup while engine is running");
  f.failing["kubernetes"] = base::Error::New("kube down");
  // No feature is set here, so the cloud flag is false, and this text must match that for the
  // failure to take effect.
  f.failing["ensure false true false true"] = base::Error::New("no context");
  // A missing .norvak makes the sweep fail; the other steps still run.
  fs::remove_all(f.dir.Join("home/.norvak"));
  Resetter r(f.paths(), f.hooks());
  base::Error err = r.Reset(base::Context::Background());
  ASSERT_TRUE(err);
  std::string msg = err.Message();
  EXPECT_THAT(msg, HasSubstr("reading " + f.dir.Join("home/.norvak") + " directory"));
  EXPECT_LT(msg.find("reading"), msg.find("cannot cleanup"));
  EXPECT_LT(msg.find("cannot cleanup"), msg.find("kube down"));
  EXPECT_LT(msg.find("kube down"), msg.find("no context"));
  auto withRecovery = errordef::FindRecovery(err);
  ASSERT_TRUE(withRecovery);
  ASSERT_TRUE(withRecovery->Recovery());
  EXPECT_EQ(withRecovery->Recovery()->GetId(), "AppFactoryReset");
  EXPECT_THAT(withRecovery->Recovery()->GetActions(), ElementsAre("Continue", "Retry"));
  // The settings were still written and the extensions removed.
  EXPECT_TRUE(f.written);
  EXPECT_FALSE(fs::exists(f.dir.Join("roaming/extensions")));
}

TEST(Reset, APassAfterTheProcessDiedMidResetPutsTheKeptFilesBack) {
  Fixture f;
  ResetHooks hooks = f.hooks();
  // The process ends while the engine is cleaned up: after the move aside, before the restore.
  hooks.cleanupEngine = [](const base::Context&, bool, bool, bool) -> base::Error { ::_exit(7); };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Resetter(f.paths(), hooks).Reset(base::Context::Background()).IgnoreError();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 7 comes from the replaced hook; 0 would mean the reset ran to its end.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  // Shows that the files really were aside when the child ended; otherwise the checks below could
  // pass without a recovery.
  EXPECT_FALSE(fs::exists(f.dir.Join("home/.norvak/daemon.json")));
  EXPECT_FALSE(fs::exists(f.dir.Join("roaming/settings-store.json")));

  ASSERT_FALSE(RecoverInterruptedReset(f.paths().journalPath));
  std::vector<std::string> leftovers;
  for (const auto& e : ListTree(f.dir.path())) {
    if (e.find(".reset-backup-") != std::string::npos) leftovers.push_back(e);
  }
  EXPECT_THAT(leftovers, ::testing::IsEmpty());
  for (const auto& kept : f.paths().filesToBackupOnReset) EXPECT_TRUE(fs::exists(kept)) << kept;
  // The files of the tree hold their own relative path as text, so this shows that the content
  // came back too.
  EXPECT_EQ(treetest::ReadText(f.dir.Join("home/.norvak/contexts/meta/c")), "home/.norvak/contexts/meta/c");
}

TEST(ResetWithRestart, ResetsInsideTheRestartAndOnlyLogsFileShareFailures) {
  Fixture f;
  f.failing["fileShares"] = base::Error::New("daemon not running");
  f.failing["forgewatch"] = base::Error::New("stopping forgewatch: busy");
  Resetter r(f.paths(), f.hooks());
  base::Error err = r.ResetWithRestart(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "running callback: stopping forgewatch: busy");
  ASSERT_GE(f.calls.size(), 3u);
  EXPECT_EQ(f.calls[0], "fileShares");
  EXPECT_EQ(f.calls[1], "restart");
  // The recovery was attached inside the callback and must still be found beneath the outer
  // wrapping.
  auto withRecovery = errordef::FindRecovery(err);
  ASSERT_TRUE(withRecovery && withRecovery->Recovery());
  EXPECT_EQ(withRecovery->Recovery()->GetId(), "AppFactoryReset");
}

TEST(Uninstall, RemovesOnlyWhatTheProductMade) {
  struct Case {
    std::string dataFolder;
    std::vector<std::string> wantData;
  };
  // With data the disk goes and the notes stay. An empty name leaves the disk alone, and home
  // holds no Norvak.raw, so nothing is added to the removal.
  for (const Case& c : std::vector<Case>{
           {"data", {"data/", "data/my-notes.txt"}},
           {"", {"data/", "data/Norvak.raw", "data/my-notes.txt"}},
           {"home", {"data/", "data/Norvak.raw", "data/my-notes.txt"}},
       }) {
    Fixture f;
    Resetter r(f.paths(), f.hooks());
    ASSERT_FALSE(r.Uninstall(base::Context::Background(), c.dataFolder.empty() ? "" : f.dir.Join(c.dataFolder)));
    auto listing = ListTree(f.dir.path());
    std::vector<std::string> data;
    for (const auto& e : listing) {
      if (e.rfind("data/", 0) == 0) data.push_back(e);
    }
    EXPECT_EQ(data, c.wantData) << c.dataFolder;
    EXPECT_FALSE(fs::exists(f.dir.Join("roaming/extensions")));
    // Uninstall does no sweep of norvakHome, unlike a reset.
    EXPECT_TRUE(fs::exists(f.dir.Join("home/.norvak/machine/old.img")));
    EXPECT_THAT(f.calls, ElementsAre("stopEngine"));
  }
}

TEST(Uninstall, RemovesNothingWhenTheEngineDoesNotStop) {
  Fixture f;
  f.failing["stopEngine"] = base::Error::New("timeout");
  Resetter r(f.paths(), f.hooks());
  base::Error err = r.Uninstall(base::Context::Background(), f.dir.Join("data"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stopping VM: timeout");
  // Both survive because the failed stop returns before the removal list is built.
  EXPECT_TRUE(fs::exists(f.dir.Join("roaming/extensions/ext/e.js")));
  EXPECT_TRUE(fs::exists(f.dir.Join("data/Norvak.raw")));
}

TEST(AllFiles, ListsEntriesThatHoldNoKeptPath) {
  platform::testing::TempDir dir;
  MakeTree(dir.path(), {"a", "b/", "c/deep/kept/", "d/x"});
  // c stays off the list for the kept folder two levels down, and d/x appears only as d.
  auto listed = allFiles(dir.path(), {dir.Join("b"), dir.Join("c/deep/kept")});
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ElementsAre(dir.Join("a"), dir.Join("d")));
}

TEST(Reset, ReportsAFailedResetOnItsSpan) {
  telemetry::testing::LoopbackTelemetry t;
  Fixture f;
  f.failing["kubernetes"] = base::Error::New("engine busy");
  Resetter r(f.paths(), f.hooks());
  auto [ctx, root] = telemetry::NamedSpan(base::Context(), "reset route", {.attributes = {{"nd.sample", true}}});
  EXPECT_TRUE(r.Reset(ctx));
  root.End();
  t.Flush();
  auto span = t.receiver().WaitSpanNamed("app.Reset");
  ASSERT_TRUE(span);
  ASSERT_FALSE(span->events.empty());
  // The hook's error reaches the span as part of the joined error, hence a search within the
  // message.
  EXPECT_NE(span->events[0].second["exception.message"].find("engine busy"), std::string::npos);
}

}  // namespace
}  // namespace norvak::corehost::app
