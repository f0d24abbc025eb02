// The settings manager's apply of a change: what each change needs, its failures, spans.
#include "common/cmd/corehost/internal/app/manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/manager_fixture_test.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"
#include "platform/env_testing.h"

namespace norvak::corehost::app {
namespace {

using Any = base::json::Any;
using testing::managerFixture;
using Calls = std::vector<std::string>;

// Tail of calls expected when the engine runs and the Wasm shims are off: the removal sits between
// the two idle calls. The stopped-engine rows and the Windows containers row expect none of it.
const Calls kWasmOff = {"idle.BeforeUpdateWasm", "wasm.Uninstall", "idle.AfterUpdateWasm"};

Calls join(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ApplyCase {
  std::string name;
  settingsloader::Values provided;  // settings before the request
  // Decides whether a restart shows as engine.Stop and engine.Start: with "stopped", the same cpus
  // change records neither, yet still tracks ActionRestart.
  std::string engineState;
  // Keyed by the name under which a call is recorded, with the error text it is to return:
  // {"engine.Stop", "busy"} surfaces as "stopping engine: busy".
  std::map<std::string, std::string> failures;
  std::string request;
  // Tells that the change needs a restart, not that one took place: it is also true for a stopped
  // engine and where engine.Stop or engine.Start fails.
  bool restartVM;
  // An empty text leaves the reason unchecked; the failure rows with restartVM true rely on that.
  std::string reason;
  Calls calls;
  std::string error;  // empty: success
};

// Runs each row on a fresh fixture and compares the full, ordered list of recorded calls, so a
// step that is missing, added or moved fails the row. For {"cpus": 5} on a running engine the
// order is engine.Stop, LegacyEvent, the proxy update, engine.Start, the running event,
// ActionRestart, then the Wasm removal. Where a failed step ends the apply, the list ends with it:
// nothing follows a failed proxy.Update.
TEST(UpdateSettings, AppliesWhatTheChangeNeeds) {
  const std::vector<ApplyCase> cases = {
      {"a restart field restarts the engine",
       {}, "running", {}, R"({"cpus": 5})", true, R"(changed settings("Cpus") require restart)",
       join({{"engine.Stop", "track LegacyEvent", "proxy.Update", "engine.Start", "idle.PushRunningEvent",
              "track ActionRestart"},
             kWasmOff})},
      {"the reason names every restart field in order",
       {}, "running", {}, R"({"memoryMiB": 4096, "cpus": 5})", true,
       R"(changed settings("Cpus, MemoryMiB") require restart)",
       join({{"engine.Stop", "track LegacyEvent", "proxy.Update", "engine.Start", "idle.PushRunningEvent",
              "track ActionRestart"},
             kWasmOff})},
      {"a stopped engine is neither stopped nor started",
       {}, "stopped", {}, R"({"cpus": 5})", true, R"(changed settings("Cpus") require restart)",
       {"track LegacyEvent", "proxy.Update", "track ActionRestart"}},
      {"shared folders need no restart with the WSL 2 engine",
       {}, "running", {}, R"({"filesharingDirectories": ["C:/x"]})", false, "",
       join({{"track LegacyEvent", "proxy.Update"}, kWasmOff})},
      {"shared folders restart the Hyper-V engine",
       {{"WslEngineEnabled", false}}, "stopped", {}, R"({"filesharingDirectories": ["C:/x"]})", true,
       "FilesharingDirectories changed", {"track LegacyEvent", "proxy.Update", "track ActionRestart"}},
      {"Windows containers end the apply after the usage events",
       {{"UseWindowsContainers", true}}, "running", {}, R"({"cpus": 5})", true,
       R"(changed settings("Cpus") require restart)",
       {"engine.Stop", "track LegacyEvent", "proxy.Update", "engine.Start", "idle.PushRunningEvent",
        "track ActionRestart"}},
      {"switching to WSL 2 with Kubernetes resets its host state around the restart",
       {{"WslEngineEnabled", false}, {"KubernetesEnabled", true}}, "running", {}, R"({"wslEngineEnabled": true})",
       true, R"(changed settings("WslEngineEnabled") require restart)",
       join({{"k8s.Stop(force)", "engine.Stop", "track LegacyEvent", "proxy.Update", "k8s.ResetHostState",
              "engine.Start", "idle.PushRunningEvent", "track ActionSwitchToWSL2"},
             kWasmOff})},
      {"enabling Kubernetes and switching its mode starts it, then switches; no reset",
       {}, "running", {}, R"({"kubernetesEnabled": true, "kubernetesMode": "kind", "kubernetesNodesCount": 3})",
       false, "",
       {"track LegacyEvent", "proxy.Update", "idle.BeforeUpdateWasm", "wasm.Uninstall", "k8s.Start",
        "k8s.SwitchMode", "idle.AfterUpdateWasm"}},
      {"a node count change resets the cluster; the dashboard comes first",
       {{"KubernetesEnabled", true}}, "running", {}, R"({"kubernetesNodesCount": 3, "kubernetesDashboardEnabled": true})",
       false, "",
       {"track LegacyEvent", "proxy.Update", "idle.BeforeUpdateWasm", "wasm.Uninstall", "k8s.Dashboard",
        "k8s.Reset", "idle.AfterUpdateWasm"}},
      {"Wasm shims are installed when enabled",
       {}, "running", {}, R"({"enableWasmShims": true})", false, "",
       {"track LegacyEvent", "proxy.Update", "idle.BeforeUpdateWasm", "wasm.Install", "idle.AfterUpdateWasm"}},
      {"the shell-completion flag alone counts as a change",
       {}, "running", {}, R"({"install": {"configureShellCompletion": true}})", false, "",
       join({{"track LegacyEvent", "proxy.Update"}, kWasmOff})},
      {"a Windows port change restarts its proxy",
       {}, "stopped", {}, R"({"overrideWindowsNorvakdPort": 2376})", true,
       R"(changed settings("OverrideWindowsNorvakdPort") require restart)",
       {"track LegacyEvent", "proxy.Update", "proxy.StartWindows", "track ActionRestart"}},
      {"a failed engine stop is joined after the install error",
       {}, "running", {{"cmdline.Update", "no cli"}, {"engine.Stop", "busy"}},
       R"({"requireCorvane": false, "cpus": 5})", true, "", {"cmdline.Update", "engine.Stop"},
       "applying install settings: no cli\nstopping engine: busy"},
      {"a failed engine start leaves the engine stopped",
       {}, "running", {{"engine.Start", "no VM"}}, R"({"cpus": 5})", true, "",
       {"engine.Stop", "track LegacyEvent", "proxy.Update", "engine.Start"}, "starting engine: no VM"},
      {"a failed proxy restart stops the apply",
       {}, "running", {{"proxy.Update", "no proxy"}}, R"({"autoStart": true})", false, "",
       {"track LegacyEvent", "proxy.Update"}, "updating proxy configuration: no proxy"},
      {"a failed Wasm removal is only logged",
       {}, "running", {{"wasm.Uninstall", "gone"}}, R"({"autoStart": true})", false, "",
       join({{"track LegacyEvent", "proxy.Update"}, kWasmOff})},
      {"a failed Kubernetes start is reported",
       {}, "running", {{"k8s.Start", "no cluster"}}, R"({"kubernetesEnabled": true})", false, "",
       {"track LegacyEvent", "proxy.Update", "idle.BeforeUpdateWasm", "wasm.Uninstall", "k8s.Start",
        "idle.AfterUpdateWasm"},
       "starting kubernetes: no cluster"},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    managerFixture f;
    if (!c.provided.empty()) f.loader->Provide(c.provided);
    f.w->engineState = c.engineState;
    f.w->failures = c.failures;
    f.make();
    auto [result, err] = f.update(c.request);
    // Compared in full, not by prefix, so joined errors must come one per line and in order:
    // "applying install settings: no cli", then "stopping engine: busy".
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // A failing call is recorded too, so the failed Wasm removal expects the same list as a
    // successful one. idle.AfterUpdateWasm likewise still follows a failed k8s.Start.
    EXPECT_EQ(f.w->calls, c.calls);
    EXPECT_EQ(result.RestartVM, c.restartVM);
    if (!c.reason.empty()) {
      EXPECT_EQ(result.RestartVMReason, c.reason);
    }
  }
}

// Covers two ways to ask for nothing: naming no member, and naming members with the values they
// already have. Both succeed and return the current settings, not an empty result.
TEST(UpdateSettings, NothingHappensWithoutAChange) {
  for (const char* request : {"{}", R"({"cpus": 4, "autoStart": false})"}) {
    SCOPED_TRACE(request);
    managerFixture f;
    f.make();
    auto [result, err] = f.update(request);
    EXPECT_FALSE(err);
    EXPECT_FALSE(result.RestartVM);
    EXPECT_EQ(result.Vm.Resources.Cpus.Value, 4);
    EXPECT_TRUE(f.w->calls.empty());
    EXPECT_TRUE(f.loader->updates.empty());
  }
}

TEST(UpdateSettings, AChangeReachesTheLoaderAndEveryView) {
  managerFixture f;
  f.make();
  // Created before the update, so the check further down shows an existing view following the
  // change, not one that read the new value at creation.
  auto other = component::NewSettings<Settings>(f.factory);
  auto [result, err] = f.update(R"({"vm": {"resources": {"memoryMiB": {"value": 6144}}}})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f.stored("MemoryMiB"), 6144);
  EXPECT_EQ(f.loader->Find("MemoryMiB")->Source, "user-appmanager");
  // Only the changed field travels.
  ASSERT_EQ(f.loader->updates.size(), 1u);
  // The loader is given the flat field name and the plain number, not the vm.resources.memoryMiB
  // path or the {"value": ...} wrapper of the request.
  EXPECT_EQ(f.loader->updates[0], (settingsloader::Values{{"MemoryMiB", 6144}}));
  EXPECT_EQ(other->Get().MemoryMiB, 6144);
  EXPECT_EQ(result.Vm.Resources.MemoryMiB.Value, 6144);
  EXPECT_EQ(f.manager->GetGroupedSettings(base::Context::Background()).Vm.Resources.MemoryMiB.Value, 6144);
}

// Each request fails before the apply begins: two at validation, one in each settings form, one
// while its value is decoded, and one because Cpus differs in letter case from the member cpus. No
// collaborator has been called by then, so there is nothing to undo.
TEST(UpdateSettings, RefusedChangesWriteNothing) {
  struct Case {
    std::string request;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {R"({"tunnelryCIDR": "10.0.0.0/16"})", "validating settings: subnet is not a /24"},
      {R"({"vm": {"network": {"tunnelryCIDR": {"value": "10.0.0.0/16"}}}})", "validating settings: "},
      {R"({"cpus": "many"})", "merging to flat settings: json: cannot unmarshal string"},
      {R"({"Cpus": 5})", "settings format not recognized, unknown settings keys: [Cpus]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    managerFixture f;
    f.make();
    auto [result, err] = f.update(c.request);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.error)) << err.Message();
    EXPECT_TRUE(f.w->calls.empty());
    EXPECT_TRUE(f.loader->updates.empty());
    EXPECT_EQ(result.Vm.Resources.Cpus.Max, 0);  // the empty result
  }
}

// A change that cannot be stored is the caller's error; what was stored and what runs stay.
TEST(UpdateSettings, AChangeThatCannotBeStoredIsRefused) {
  // Both states matter because only a running engine is stopped for the change, and it then has to
  // come back although the write failed.
  for (const std::string engineState : {"running", "stopped"}) {
    SCOPED_TRACE(engineState);
    managerFixture f;
    f.w->engineState = engineState;
    f.make();
    // Set after make(), so that the manager is built on a working store and the failure hits the
    // write made by the update.
    f.loader->storeFails = base::Error::New("write settings-store.json: no space left on device");
    auto [result, err] = f.update(R"({"vm": {"resources": {"memoryMiB": {"value": 6144}}}})");
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Contains(err.Message(), "storing settings: write settings-store.json: no space left on device"))
        << err.Message();
    EXPECT_NE(f.stored("MemoryMiB"), 6144);
    // An engine stopped for the change is started again.
    const bool stoppedForIt = base::Contains(base::Join(f.w->calls, " "), "engine.Stop");
    EXPECT_EQ(stoppedForIt, engineState == "running") << base::Join(f.w->calls, " ");
    // Start is expected exactly when stop was seen: a refused change must not start an engine that
    // was stopped beforehand.
    EXPECT_EQ(base::Contains(base::Join(f.w->calls, " "), "engine.Start"), stoppedForIt) << base::Join(f.w->calls, " ");
  }
}

// A failing cmdline.Update alone does not fail the request: RequireCorvane goes back to true,
// AutoStart is applied and no error is returned. The same failure does reach the caller when the
// engine stop fails as well, as the joined error in the table shows.
TEST(UpdateSettings, FailedInstallSettingsAreRestoredWhenTheApplyGoesOn) {
  managerFixture f;
  f.w->failures = {{"cmdline.Update", "no cli"}};
  f.make();
  auto [result, err] = f.update(R"({"requireCorvane": false, "autoStart": true})");
  EXPECT_FALSE(err);
  EXPECT_EQ(f.stored("RequireCorvane"), true);
  EXPECT_EQ(f.stored("AutoStart"), true);
  EXPECT_TRUE(result.Install.EnablePrivilegedPorts);
}

// One request becomes two writes: the install setting goes to the loader first and alone, and the
// remaining field follows in a second update that does not repeat it.
TEST(UpdateSettings, InstallSettingsAreWrittenBeforeTheRest) {
  managerFixture f;
  f.make();
  auto [result, err] = f.update(R"({"norvakBinInstallPath": "C:/bin", "autoStart": true})");
  ASSERT_FALSE(err);
  ASSERT_EQ(f.w->cmdlineConfigs.size(), 1u);
  EXPECT_EQ(f.w->cmdlineConfigs[0].NorvakBinInstallPath, "C:/bin");
  ASSERT_EQ(f.loader->updates.size(), 2u);
  EXPECT_EQ(f.loader->updates[0], (settingsloader::Values{{"NorvakBinInstallPath", "C:/bin"}}));
  EXPECT_EQ(f.loader->updates[1], (settingsloader::Values{{"AutoStart", true}}));
}

// Asking for a locked setting is no error; its value just drops out of the change. With nothing
// else named no change is left, hence no calls, while autoStart in the second request still gets
// through.
TEST(UpdateSettings, LockedSettingsStayAsTheAdministratorSetThem) {
  managerFixture f;
  // The second argument locks what is provided; the result then reads LockableBool{true, true},
  // lock first and value second.
  f.loader->Provide({{"AnalyticsEnabled", true}}, true);
  f.make();
  auto [result, err] = f.update(R"({"analyticsEnabled": false})");
  EXPECT_FALSE(err);
  EXPECT_TRUE(f.w->calls.empty());
  EXPECT_EQ(f.stored("AnalyticsEnabled"), true);
  EXPECT_EQ(result.Desktop.AnalyticsEnabled, (LockableBool{true, true}));

  // The rest of a request that names a locked setting still applies.
  std::tie(result, err) = f.update(R"({"analyticsEnabled": false, "autoStart": true})");
  EXPECT_FALSE(err);
  EXPECT_EQ(f.stored("AutoStart"), true);
  EXPECT_EQ(f.stored("AnalyticsEnabled"), true);
}


// The disks follow a new data folder while the engine is stopped; a move that fails puts the
// folder back and tells the user.
TEST(UpdateSettings, DataFolderChangeMovesTheDisks) {
  for (bool moveFails : {false, true}) {
    SCOPED_TRACE(moveFails ? "failed move" : "move");
    platform::testing::TempDir tmp;
    const std::string target = tmp.path() + "/new-data";
    managerFixture f;
    f.loader->Provide({{"WslEngineEnabled", false}});
    std::vector<std::pair<std::string, std::string>> moves;
    f.make([&](Collaborators& c) {
      // The replacement records its call among those of the engine, so the order of stop and move
      // can be checked. It holds moves and moveFails by reference, which outlive the update made
      // within the same iteration.
      c.dataMove.hyperVDiskMove = [&, w = f.w](const base::Context&, const std::string& from, const std::string& to) {
        w->record("hyperVDiskMove");
        moves.emplace_back(from, to);
        return moveFails ? base::Error::New("disk in use") : base::Error();
      };
    });
    auto [result, err] = f.update(base::Sprintf(R"({"dataFolder": %q})", target));
    // Empty in both rounds: a failed move shows in the restored folder and in the third recorded
    // call, not in the returned error.
    EXPECT_FALSE(err);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], std::pair(std::string("/vm-data"), target));
    EXPECT_EQ(f.stored("DataFolder"), moveFails ? "/vm-data" : target);
    EXPECT_EQ(result.Vm.Resources.DataFolder, moveFails ? "/vm-data" : target);
    EXPECT_EQ(f.w->calls[0], "engine.Stop");
    EXPECT_EQ(f.w->calls[1], "hyperVDiskMove");
    EXPECT_EQ(base::HasPrefix(f.w->calls[2], "ReportErrorToUser"), moveFails);
  }
}


// Checks the trace of one update: the proposal and the apply are sibling spans directly beneath
// app.UpdateSettings, which joins the trace through the context passed in.
TEST(UpdateSettings, RunsInSpansThatTellTheChange) {
  telemetry::testing::LoopbackTelemetry t;
  managerFixture f;
  f.make();
  auto [ctx, root] = telemetry::NamedSpan(base::Context(), "settings route", {.attributes = {{"nd.sample", true}}});
  auto [result, err] = f.update(ctx, R"({"cpus": 5})");
  ASSERT_FALSE(err);
  // The root is ended and the telemetry flushed before the waits, since a span is exported once it
  // has ended.
  root.End();
  t.Flush();
  auto update = t.receiver().WaitSpanNamed("app.UpdateSettings");
  auto propose = t.receiver().WaitSpanNamed("app.proposeSettingsChange");
  auto apply = t.receiver().WaitSpanNamed("app.applySettingsChanges");
  ASSERT_TRUE(update && propose && apply);
  EXPECT_EQ(propose->parent_span_id, update->span_id);
  EXPECT_EQ(apply->parent_span_id, update->span_id);
  // The attribute names the record's field, Cpus, not the request's member cpus.
  EXPECT_NE(propose->attributes["changes"].find("Cpus"), std::string::npos) << propose->attributes["changes"];
}

}  // namespace
}  // namespace norvak::corehost::app
