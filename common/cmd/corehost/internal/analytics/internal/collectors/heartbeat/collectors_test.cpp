/*
 * Checks the heartbeat collectors one at a time: each test builds a collector over fakes or a
 * temporary folder, passes it a fresh DailyHeartbeat and looks at the fields it filled in.
 * fixedSettings, versions and distros stand in for the settings and the two WSL sources, and a
 * test sets their public members before it collects. The container test runs against a real
 * engine, while an engine that hangs is played by a Unix socket on which nobody accepts. The time
 * zone and the captured log belong to the whole process, so the tests that use them clear them
 * around their own work.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/heartbeat/collectors.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/channel.h"
#include "base/task.h"
#include "common/pkg/logger/logger_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::corehost::analytics::collectors::heartbeat {
namespace {

// Settings that hand out whatever the test put in value. No change is ever announced: Notify gives
// a null channel and OnChanges drops its callback, so this fits only code that reads through Get.
class fixedSettings : public component::Settings<Record> {
 public:
  void EndNotify() override {}
  Record Get() override { return value; }
  Record GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<Record>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<Record>) override {}
  Record value;
};

// Several heartbeat fields are derived and not copied: DisableUpdate true comes out as
// AutomaticUpdates false, the proxy mode "manual" as ManualProxyConfigured true, and the two
// shared directories as the count 2.
TEST(SettingsCollector, ReportsTheSettingsUnderTheHeartbeatsNames) {
  auto view = std::make_shared<fixedSettings>();
  view->value.Cpus = 4;
  view->value.DisableUpdate = true;
  view->value.ProxyHTTPMode = "manual";
  // Only the image list is filled, so the image flag must be true and the command flag false;
  // mixing up the two would show.
  view->value.SealcellNorvakSocketImgList = {"alpine"};
  view->value.FilesharingDirectories = {"/a", "/b"};
  view->value.RequireCorvane = true;
  // The root folder exists on the test machine, so there is a file system with a size above zero
  // to report.
  view->value.DataFolder = "/";
  settingsCollector c(view);
  DailyHeartbeat hb;
  c.CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.VmCPUs, 4);
  EXPECT_FALSE(hb.AutomaticUpdates);
  EXPECT_TRUE(hb.ManualProxyConfigured);
  EXPECT_TRUE(hb.SealcellNorvakSocketImgListUsed);
  EXPECT_FALSE(hb.SealcellNorvakSocketCmdListUsed);
  EXPECT_EQ(hb.SharedFolders, 2);
  EXPECT_TRUE(hb.UsePrivilegedComponent);
  EXPECT_TRUE(hb.UsingCloudCLI);
  // A record without a login must give empty text, not the start of the Unix epoch written as a
  // date.
  EXPECT_EQ(hb.LastLoginDate, "") << "never signed in";
  EXPECT_GT(hb.TotalDiskSize, 0);
}

// One instant seen from three zones: 1704164645 is 03:04:05 UTC on 2 January 2024, which is 5 h 30
// min later on the clock in Kolkata and still the evening of 1 January in New York. A zero offset
// is written as "Z", not as "+00:00".
TEST(SettingsCollector, TheLastLoginIsADateAndTimeToTheSecondInTheLocalZone) {
  platform::testing::ScopedEnv env;
  struct Case {
    std::string zone, want;
  };
  for (const Case& c : std::vector<Case>{{"UTC", "2024-01-02T03:04:05Z"}, {"Asia/Kolkata", "2024-01-02T08:34:05+05:30"},
                                         {"America/New_York", "2024-01-01T22:04:05-05:00"}}) {
    // Changing TZ alone is not enough: tzset makes the C library read it again, or the zone of the
    // previous case could stay in force.
    env.Set("TZ", c.zone);
    ::tzset();
    EXPECT_EQ(LocalDateTime(1704164645), c.want) << c.zone;
  }
  // The zone is dropped and read again so that later tests in this process do not run in New York
  // time.
  env.Unset("TZ");
  ::tzset();
}

// The same gatherer collects twice with the user-ID file removed in between, so the second time
// can come only from what the object remembered.
TEST(HostCollectors, TheFirstLaunchIsKeptOnceFoundAndAMissingReportCacheIsMinusOne) {
  platform::testing::TempDir dir;
  const std::string id = dir.Join("userId");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the collector looks at it.
  std::ofstream(id) << "id";
  gatherer g(id);
  DailyHeartbeat first;
  g.CollectHeartbeatData(base::Context::Background(), first);
  EXPECT_NE(first.FirstLaunchTime, base::Time{});
  EXPECT_GT(first.HostLogicalCPUs, 0);
  EXPECT_GT(first.HostMemoryMB, 0);
  EXPECT_EQ(first.Arch, "amd64");
  std::filesystem::remove(id);
  DailyHeartbeat second;
  g.CollectHeartbeatData(base::Context::Background(), second);
  EXPECT_EQ(second.FirstLaunchTime, first.FirstLaunchTime);

  DailyHeartbeat missing;
  bugsnagCollector([&] { return dir.Join("reports.log"); }).CollectHeartbeatData(base::Context::Background(), missing);
  // A size of -1 keeps a missing cache apart from one that exists and is empty.
  EXPECT_EQ(missing.ReportCacheSize, -1);
  // Five characters and no line end, hence the size 5 below.
  std::ofstream(dir.Join("reports.log")) << "12345";
  DailyHeartbeat present;
  bugsnagCollector([&] { return dir.Join("reports.log"); }).CollectHeartbeatData(base::Context::Background(), present);
  EXPECT_EQ(present.ReportCacheSize, 5);
}

// Only remote flags that are on are listed; the Windows product comes from the system's
// answer, and a failed answer leaves it unset.
TEST(HostCollectors, OnlyRemoteFlagsThatAreOnAndTheWindowsProductAreReported) {
  using backend::features::Feature;
  GathererSources sources;
  // The three flags separate the two conditions: RemoteOff is of the remote type but off,
  // BuiltInOn is on but not of that type, and only RemoteOn meets both.
  sources.listFeatures = [](const base::Context&) {
    return std::map<std::string, Feature>{
        {"RemoteOn", {.Enabled = true, .Name = "RemoteOn", .Type = "unleash", .Variant = "blue"}},
        {"RemoteOff", {.Enabled = false, .Name = "RemoteOff", .Type = "unleash", .Variant = "red"}},
        {"BuiltInOn", {.Enabled = true, .Name = "BuiltInOn", .Type = "", .Variant = ""}},
    };
  };
  system::OsInfo info;
  info.BuildLabName = "22621.1.amd64fre.ni_release.220506-1250";
  info.Edition = "Professional";
  info.ReleaseId = "2009";
  // The lambda refers to info and does not copy it, so info has to outlive the collection below.
  sources.systemInfo = [&] { return base::Result<system::OsInfo>(info); };
  DailyHeartbeat hb;
  gatherer(std::string(), sources).CollectHeartbeatData(base::Context::Background(), hb);
  ASSERT_EQ(hb.PublicFeatures.size(), 1u);
  EXPECT_EQ(hb.PublicFeatures[0].Name, "RemoteOn");
  EXPECT_EQ(hb.PublicFeatures[0].Variant, "blue");
  // The names do not line up: DistroName takes the build lab text, DistroVersion the edition and
  // DistroRelease the release ID.
  EXPECT_EQ(hb.DistroName, info.BuildLabName);
  EXPECT_EQ(hb.DistroVersion, "Professional");
  EXPECT_EQ(hb.DistroRelease, "2009");

  sources.systemInfo = [] { return base::Result<system::OsInfo>(base::Error::New("no registry")); };
  // A fresh heartbeat, since values left from the successful run would hide whether the failure
  // set anything.
  DailyHeartbeat failed;
  gatherer(std::string(), sources).CollectHeartbeatData(base::Context::Background(), failed);
  EXPECT_EQ(failed.DistroName, "");
  EXPECT_EQ(failed.DistroRelease, "");
}

// Registry credentials count as kept in plain text only when the command-line configuration was
// read and names no credential store.
TEST(HostCollectors, PlaintextAuthOnlyWhenTheConfigurationLoadsWithoutACredentialStore) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no config.json
    bool want;
  };
  // A missing file counts as a configuration that names no store and gives true, whereas "{"
  // cannot be parsed and gives false: what could not be read is not reported as plain text.
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, true},
           {"no store named", R"({"auths": {"r.example": {"auth": "dTpw"}}})", true},
           {"a store named", R"({"credsStore": "desktop"})", false},
           {"not JSON", "{", false},
       }) {
    platform::testing::TempDir dir;
    if (c.config) std::ofstream(dir.Join("config.json")) << *c.config;
    DailyHeartbeat hb;
    // The folder is given explicitly so that the configuration of whoever runs the test plays no
    // part.
    gatherer(std::string(), GathererSources{{}, {}, dir.path()}).CollectHeartbeatData(base::Context::Background(), hb);
    EXPECT_EQ(hb.UsingPlaintextAuth, c.want) << c.name;
  }
}

// The text the callback returns must reach OrgEnforcementMethod unchanged.
TEST(AccessManagementCollector, ReportsTheMethodLastUsedToReadTheAllowedOrganisations) {
  for (const std::string method : {"", "registry_json", "windows_registry"}) {
    DailyHeartbeat hb;
    accessmanagementCollector([&] { return method; }).CollectHeartbeatData(base::Context::Background(), hb);
    EXPECT_EQ(hb.OrgEnforcementMethod, method);
  }
}

// Makes a factory tied to one host. The lambda keeps its own copy of the address because the
// collector calls it after clientFor has returned, and a client that cannot be made is passed on
// as an error.
EngineClientFactory clientFor(const std::string& host) {
  return [host]() -> base::Result<std::shared_ptr<engineclient::client::Client>> {
    auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)});
    if (!c.ok()) return c.error();
    return std::shared_ptr<engineclient::client::Client>(std::move(*c));
  };
}

// Against the real engine: only running containers of a Compose project count, an extension's
// are left out, and the projects are told apart by their label's value.
TEST(EngineCollector, CountsTheRunningComposeContainersAndStacksOutsideExtensions) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine on this machine";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto image = (*engine)->ImportBusybox();
  ASSERT_TRUE(image.ok()) << image.error().Message();
  const std::string project = "--label=com.norvak.compose.project=";
  struct Run {
    std::vector<std::string> labels;
    bool running;
  };
  // Two "shop" containers are to count. The third has the same project but also the extension
  // label, "blog" has ended by the time of counting, and the last belongs to no project.
  for (const Run& r : std::vector<Run>{{{project + "shop"}, true},
                                        {{project + "shop"}, true},
                                        {{project + "shop", "--label=com.norvak.desktop.extension=true"}, true},
                                        {{project + "blog"}, false},
                                        {{}, true}}) {
    std::vector<std::string> args = {"run", "-d", "--name", r.running ? "" : "stopped"};
    // Only the container that ends needs a name, for the wait further down. For the others the
    // option and its value are taken off again, which is right only while they are the last two
    // elements.
    if (r.running) args.erase(args.end() - 2, args.end());
    args.insert(args.end(), r.labels.begin(), r.labels.end());
    // Labels are options and must stand before the image; what follows the image is the command.
    // "sleep 600" keeps a container running through the checks, "true" ends at once.
    args.insert(args.end(), {"localhost/busybox:latest", "/bin/sh", "-c", r.running ? "sleep 600" : "true"});
    auto started = (*engine)->Run(args);
    ASSERT_TRUE(started.ok()) << started.error().Message();
  }
  // The stopped one must have ended before the figures are read.
  auto waited = (*engine)->Run({"wait", "--condition=exited", "stopped"});
  ASSERT_TRUE(waited.ok()) << waited.error().Message();

  DailyHeartbeat hb;
  // A service under a loaded test machine may take longer than the product's one second.
  engineCollector(clientFor((*engine)->Host()), std::chrono::seconds(60)).CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.ComposeRunningContainers, 2);
  // Both counted containers share the label value "shop", so they make one stack, and "blog" adds
  // none because nothing of it runs.
  EXPECT_EQ(hb.ComposeRunningStacks, 1);
  // The engine's own totals leave nothing out: five containers were made, and all but the stopped
  // one still run.
  EXPECT_EQ(hb.Containers, 5);
  EXPECT_EQ(hb.RunningContainers, 4);
  EXPECT_EQ(hb.Images, 1);
  EXPECT_EQ(hb.OsType, "linux");
  // These values depend on the machine and its engine, so only their presence is checked.
  EXPECT_FALSE(hb.Architecture.empty());
  EXPECT_FALSE(hb.Graphdriver.empty());
  EXPECT_FALSE(hb.Kernel.empty());
  EXPECT_FALSE(hb.Version.empty());
  (*engine)->Run({"rm", "-f", "-t", "0", "--all"}).IgnoreError();
}

// An engine that takes the connection and never answers, and one that is not there: the
// collector gives up within its own second and sets nothing of the engine's.
TEST(EngineCollector, AnEngineThatDoesNotAnswerLeavesEveryEngineKeyUnset) {
  platform::testing::TempDir dir;
  const std::string mute = dir.Join("mute.sock");
  // The socket listens but accept is never called. The kernel still completes connections into the
  // backlog, so a client connects and then waits for an answer that does not come.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", mute.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  for (const std::string& host : std::vector<std::string>{"unix://" + mute, "unix://" + dir.Join("absent.sock")}) {
    // Room for one value lets the task leave its result without a receiver waiting.
    auto done = std::make_shared<base::Channel<DailyHeartbeat>>(1);
    base::Task collect("collect", [&] {
      DailyHeartbeat hb;
      // No bound is passed, so the default of one second is what is tested here.
      engineCollector(clientFor(host)).CollectHeartbeatData(base::Context::Background(), hb);
      done->TrySend(hb);
    });
    // Far above the collector's own second, so that a slow machine does not fail the test.
    auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto hb = done->Recv(bounded);
    ASSERT_TRUE(hb.has_value()) << host << ": the collector did not give up";
    EXPECT_EQ(hb->Version, "") << host;
    EXPECT_EQ(hb->Architecture, "") << host;
    EXPECT_EQ(hb->ComposeRunningContainers, 0) << host;
    // The task's lambda refers to variables of this round, so it has to end before the round does.
    collect.Join();
  }
  ::close(fd);
}

// WSL versions that a test can set. Both start as errors, and the two kernel calls share one
// answer, so these tests do not show which of them the collector used.
class versions : public windows::wslversion::WSLVersion {
 public:
  base::Result<std::string> GetKernelVersion(const base::Context&) override { return kernel; }
  base::Result<std::string> GetKernelVersionFromStatus(const base::Context&) override { return kernel; }
  base::Result<std::string> GetWSLVersion(const base::Context&) override { return wsl; }
  base::Result<std::string> wsl = base::Error::New("wsl.exe --version not supported");
  base::Result<std::string> kernel = base::Error::New("no kernel");
};

// Replaces only the listing of distributions; whatever else is called on it runs wslDistro's own
// code, built on a null argument.
class distros : public windows::wsl::wsldistro::wslDistro {
 public:
  distros() : wslDistro(nullptr) {}
  base::Result<windows::wsl::wsldistro::DistroMap> ListDistros(const base::Context&) override { return listed; }
  base::Result<windows::wsl::wsldistro::DistroMap> listed = windows::wsl::wsldistro::DistroMap{};
};

// The mode follows from two inputs. With the data disk file present, or with no data distribution
// listed, it is "monodistribution"; with the data distribution listed and no disk file it is
// "legacy". With the engine off the detail stays empty, even though a disk and an integrated
// distribution are there.
TEST(PlatformCollector, TheWslSetUpAsTheProvisionerAndTheIntegrationSeeIt) {
  using windows::wsl::wsldistro::Distro;
  using windows::wsl::wsldistro::DistroMap;
  // Ubuntu is the default distribution, and Old is the only one still on WSL 1.
  const DistroMap listed = {{"Ubuntu", {true, "Ubuntu", "Running", 2}},
                            {"Debian", {false, "Debian", "Stopped", 2}},
                            {"Old", {false, "Old", "Stopped", 1}},
                            {"Alpine", {false, "Alpine", "Stopped", 2}}};
  struct Case {
    std::string name;
    bool wslEngine;
    bool enableDefault;
    std::vector<std::string> integrated;
    // A Result and not a plain map, so that a case can make the listing itself fail.
    base::Result<DistroMap> listed;
    bool dataDisk;  // the data disk file exists in the distributions' folder
    data::WslDetail want;
    // The start of the single warning expected; when empty, no warning may be logged.
    std::string warning;
  };
  const base::Error listFailure = base::Error::New("wsl.exe exited with 1");
  // In "data disk" the settings name Alpine, Old and Gone. Old is dropped as WSL 1 and Gone
  // because it is not listed, while Ubuntu joins as the default, which leaves Alpine and Ubuntu.
  // In the next case the default is not enabled, so only Debian remains.
  std::vector<Case> cases = {
      {"engine off", false, true, {"Debian"}, listed, true, {}, ""},
      {"data disk", true, true, {"Alpine", "Old", "Gone"}, listed, true,
       {"monodistribution", "monodistro", {"Alpine", "Ubuntu"}}, ""},
      {"no data distribution", true, false, {"Debian"}, listed, false, {"monodistribution", "monodistro", {"Debian"}}, ""},
      {"listing fails", true, true, {}, listFailure, false, {"monodistribution", "monodistro", {}}, "listing distros: "},
  };
  DistroMap legacy = listed;
  legacy[windows::wsl::wsldistro::DataDistroName()] = {false, windows::wsl::wsldistro::DataDistroName(), "Stopped", 2};
  // Only the legacy data distribution: its location is asked of WSL's registry, which has none here.
  cases.push_back({"legacy", true, false, {}, legacy, false, {"legacy", "na", {}},
                   "getting norvak-desktop-data distribution storage location from registry: "});
  for (const Case& c : cases) {
    platform::testing::TempDir dir;
    if (c.dataDisk) {
      // The file lies in a "disk" folder below the one set as CustomWslDistroDir. Its content is
      // no real disk, as only its existence matters.
      std::filesystem::create_directories(dir.Join("disk"));
      std::ofstream(dir.Join("disk/norvak_data.vhdx")) << "disk";
    }
    auto view = std::make_shared<fixedSettings>();
    view->value.WslEngineEnabled = c.wslEngine;
    view->value.EnableIntegrationWithDefaultWslDistro = c.enableDefault;
    view->value.IntegratedWslDistros = c.integrated;
    view->value.CustomWslDistroDir = dir.path();
    view->value.InstallType = "per-user";
    auto wsl = std::make_shared<distros>();
    wsl->listed = c.listed;
    auto v = std::make_shared<versions>();
    v->wsl = std::string("2.1.5.0");
    v->kernel = std::string("5.15.133");
    // Empties the log so that warnings of an earlier case are not counted for this one.
    logger::testing::CapturedLog::Get().Take();
    DailyHeartbeat hb;
    platformCollector(view, v, wsl).CollectHeartbeatData(base::Context::Background(), hb);
    // One entry is expected even with the engine off, and the checks below index it, so the test
    // must stop here if it is absent.
    ASSERT_EQ(hb.WslExtraData.size(), 1u) << c.name;
    EXPECT_EQ(hb.WslExtraData[0].ProvisioningMode, c.want.ProvisioningMode) << c.name;
    EXPECT_EQ(hb.WslExtraData[0].DataDistroLocation, c.want.DataDistroLocation) << c.name;
    EXPECT_EQ(hb.WslExtraData[0].IntegratedDistros, c.want.IntegratedDistros) << c.name;
    // The installation type and both versions are reported in every case, whether the WSL engine
    // is on or not.
    EXPECT_EQ(hb.InstallationType, "per-user") << c.name;
    EXPECT_EQ(hb.WslVersion, "2.1.5.0") << c.name;
    EXPECT_EQ(hb.WslKernelVersion, "5.15.133") << c.name;
    auto warnings = logger::testing::CapturedLog::Get().Take(logger::Level::Warn);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check; the error text after it is left open.
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << c.name << ": " << warnings[0];
    }
  }
}

// Both fakes still hold their initial errors. Each leaves its field empty, and the collection goes
// on to add its one WSL entry.
TEST(PlatformCollector, VersionsWslCannotGiveStayUnset) {
  auto v = std::make_shared<versions>();
  DailyHeartbeat hb;
  platformCollector(std::make_shared<fixedSettings>(), v, std::make_shared<distros>())
      .CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.WslVersion, "");
  EXPECT_EQ(hb.WslKernelVersion, "");
  ASSERT_EQ(hb.WslExtraData.size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::analytics::collectors::heartbeat
