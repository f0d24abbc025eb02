#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/component/testing_loader_test.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/distro_testing.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/env_testing.h"
#include "platform/registry.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::engines::wslengine::wslintegration {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using settingsloader::ValueType;
const base::Context kBg = base::Context::Background();

TEST(SelectionTest, ListedOrDefaultWsl2DistributionsOtherThanTheSystemsOwn) {
  // Two names differ only in case, one entry is WSL 1 and one is the system's own, so each
  // exclusion has an entry to act on. Ubuntu alone is the default.
  DistroMap all = {{"Ubuntu", {true, "Ubuntu", "Running", 2}},      {"ubuntu", {false, "ubuntu", "Stopped", 2}},
                   {"Legacy", {false, "Legacy", "Running", 1}},     {"norvak-desktop", {false, "norvak-desktop", "Running", 2}},
                   {"Debian", {false, "Debian", "Stopped", 2}}};
  // The names in want stand in the map's iteration order, not in the order of the integrated list.
  struct Case {
    bool enableDefault;
    std::vector<std::string> integrated;
    std::vector<std::string> want;
  };
  // In the fourth row nothing is selected: "UBUNTU" matches neither spelling, Legacy is version 1,
  // norvak-desktop is the system's own and Missing is not in the map. In the last row a name
  // listed twice still gives one entry, and "ubuntu" does not bring in "Ubuntu".
  for (auto& c : std::vector<Case>{
           {false, {}, {}},
           {true, {}, {"Ubuntu"}},
           {true, {"Ubuntu"}, {"Ubuntu"}},
           {false, {"UBUNTU", "Legacy", "norvak-desktop", "Missing"}, {}},
           {false, {"Debian", "Debian", "ubuntu"}, {"Debian", "ubuntu"}},
       }) {
    DistroMap got = GetDistrosToIntegrate(all, c.enableDefault, c.integrated);
    std::vector<std::string> names;
    for (auto& [n, d] : got) {
      names.push_back(n);
      // The selection passes each distribution's details through unchanged, the default mark and
      // state included.
      EXPECT_EQ(d, all[n]);
    }
    EXPECT_EQ(names, c.want) << base::Join(c.integrated, ",");
  }
}

TEST(ListOutputTest, ReadsWslsListing) {
  // The star becomes the default flag and the header is dropped. The last two lines are left out
  // without failing the rest: one has too few columns, the other has "x" where the version number
  // belongs.
  DistroMap got = parseListOutput(
      "  NAME                   STATE           VERSION\r\n* Ubuntu-22.04           Running         2\r\n"
      "  Legacy                 Stopped         1\r\n  broken line\r\n  Odd   Running  x\r\n");
  EXPECT_EQ(got, (DistroMap{{"Ubuntu-22.04", {true, "Ubuntu-22.04", "Running", 2}},
                            {"Legacy", {false, "Legacy", "Stopped", 1}}}));
  EXPECT_TRUE(parseListOutput("").empty());
}

// An agent whose run lasts until it is stopped, or fails when told to.
class FakeAgent : public agent::WslIntegrationAgent {
 public:
  explicit FakeAgent(std::string name) : name_(std::move(name)) {}
  std::string Distro() const override { return name_; }
  void EnableCrossDistroMounts() override {}
  bool IsRunning() override { return running_; }
  base::Error MergeKubeConfig(const base::Context&, const std::string&) override { return {}; }
  // Waits on a context derived from the caller's, so the run ends either when the service cancels
  // ctx or when Fail cancels the derived one.
  base::Error Run(const base::Context& ctx) override {
    auto [c, cancel] = base::WithCancel(ctx);
    {
      // Running is seen only once Fail can end the run.
      std::lock_guard l(mu_);
      failCtx_ = c;
      failCancel_ = cancel;
    }
    running_ = true;
    c.Wait();
    // Cleared before Run returns, so a test can see the agent as not running before the service
    // has received its error.
    running_ = false;
    std::lock_guard l(mu_);
    // An error given to Fail wins. Otherwise the result is the caller's own context error, which
    // is what a normal stop yields.
    return fail_ ? fail_ : ctx.Err();
  }
  base::Error SyncDesktopModules(const base::Context&) override { return {}; }
  void Update(const agent::AgentSettings& s) override {
    std::lock_guard l(mu_);
    updates.push_back(s);
  }
  // Blocks until the context ends, so no distribution is announced as ready while the service
  // runs.
  base::Error WaitForDistroReady(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  void WithWslDistroProxy(std::shared_ptr<agent::wsldistroproxy::DistroProxy>) override {}
  // Stores the error before cancelling, so that Run finds it on waking. The cancel function is
  // copied under the lock but called after its release, because Run takes the same mutex to
  // finish.
  void Fail(base::Error e) {
    base::CancelFunc cancel;
    {
      std::lock_guard l(mu_);
      fail_ = e;
      cancel = failCancel_;
    }
    cancel();
  }
  std::mutex mu_;
  std::vector<agent::AgentSettings> updates;

 private:
  std::string name_;
  // Atomic because the tests poll it through IsRunning without taking mu_.
  std::atomic<bool> running_{false};
  base::Context failCtx_;
  // Does nothing until Run replaces it, so calling Fail earlier only stores the error.
  base::CancelFunc failCancel_ = [] {};
  base::Error fail_;
};

// Stands in for the dialog: records each error and hands out the prepared answers in order, one
// per question.
class ScriptedReporter : public ErrorReporter {
 public:
  base::Result<std::string> ReportErrorToUser(const base::Context&, const base::Error& err) override {
    std::lock_guard l(mu);
    shown.push_back(err);
    cv.notify_all();
    // With the answers used up, the caller gets an error instead of a choice, as when no dialog
    // can be shown.
    if (answers.empty()) return base::Error::New("no dialog");
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  std::vector<base::Error> shown;
};

// Stands in for wsl.exe. Its fields have no lock, so tests change them only while the service is
// stopped.
class FakeWSL : public WSLDistro {
 public:
  // Returns the map and the error together, so a filled map can accompany a failure.
  base::Partial<DistroMap> ListDistros(const base::Context&) override { return {listed, listErr}; }
  base::Partial<std::string> RunCommand(const base::Context&, std::vector<std::string> args) override {
    // Joining with spaces loses the argument boundaries; a comparison sees the words and their
    // order only.
    commands.push_back(base::Join(args, " "));
    return {"", {}};
  }
  DistroMap listed;
  base::Error listErr;
  std::vector<std::string> commands;
};

// Builds an unstarted service over a test registry key, a settings loader and recorded agents.
// Each test chooses its settings with set and then calls Start; TearDown stops whatever is still
// running.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader->schema = {{"EnableIntegrationWithDefaultWslDistro", ValueType::Bool},
                      {"IntegratedWslDistros", ValueType::StringList},
                      {"ContainerIsolation", ValueType::Bool},
                      {"ShowKubernetesSystemContainers", ValueType::Bool},
                      {"KubernetesRunning", ValueType::Bool}};
    factory = component::NewFactory(loader);
    registerDistro("{1}", "Ubuntu");
    registerDistro("{2}", "Debian");
    // The default is stored by identifier, not by name: "{1}" makes Ubuntu the default.
    ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::CurrentUser, distrowatcher::kLxssKey,
                                          "DefaultDistribution", "{1}"));
    // The agent factory captures this and runs on behalf of the service, so it appends to made
    // under mu while the test thread may be reading it.
    service = newService(reporter, factory, wsl, [] { return WslResourcePaths{"/crossdistro.sock", "/pki"}; },
                         distrowatcher::NewDistroWatcher(reporter, windows::registry::NewRegistryKeyWatcher(distrowatcher::kLxssKey)),
                         [this](const std::string& d, const agent::AgentSettings&, const std::string& address) {
                           EXPECT_EQ(address, "/crossdistro.sock");
                           auto a = std::make_shared<FakeAgent>(d);
                           std::lock_guard l(mu);
                           made.push_back(a);
                           return a;
                         });
  }
  void TearDown() override {
    // Must come before the members are destroyed: made and mu are declared after service and go
    // first, while a running service could still call the factory that uses them. The pointer is
    // null when a test has released the service itself.
    if (service) service->Stop(kBg);
  }

  // Writes a version 2 registration; reusing an identifier overwrites that entry. State 1 is the
  // default, and passing 3 makes the service treat the distribution as no longer registered.
  void registerDistro(const std::string& id, const std::string& name, uint64_t state = 1) {
    std::string key = std::string(distrowatcher::kLxssKey) + "\\" + id;
    ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::CurrentUser, key, "DistributionName", name));
    ASSERT_FALSE(platform::SetIntegerValue(platform::RegistryRoot::CurrentUser, key, "Version", 2));
    ASSERT_FALSE(platform::SetIntegerValue(platform::RegistryRoot::CurrentUser, key, "State", state));
  }
  // Replaces both values whole, so names missing from list are dropped. The updater shares the
  // service's factory, which is how a running service hears of the change.
  void set(bool enableDefault, std::vector<std::string> list) {
    auto updater = component::NewSettingsUpdater<WslDistroSettings>("test", factory);
    updater->Update([&](WslDistroSettings* s) {
      s->EnableIntegrationWithDefaultWslDistro = enableDefault;
      s->IntegratedWslDistros = list;
    });
  }
  // Includes agents that have ended, so the count reveals whether one was made a second time.
  std::vector<std::string> madeNames() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& a : made) out.push_back(a->Distro());
    return out;
  }
  std::vector<std::string> runningNames() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& a : made) {
      if (a->IsRunning()) out.push_back(a->Distro());
    }
    // Agents may be made in any order; sorting lets the tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::testing::ScopedFolders folders;
  std::shared_ptr<component::fakeLoader> loader = std::make_shared<component::fakeLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<ScriptedReporter> reporter = std::make_shared<ScriptedReporter>();
  std::shared_ptr<FakeWSL> wsl = std::make_shared<FakeWSL>();
  std::shared_ptr<WslIntegrationService> service;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeAgent>> made;
};

// Follows the running set from Ubuntu to Debian and Ubuntu, then Alpine and Debian, then Debian
// alone, and ends with a stop, a clean-up and a restart.
TEST_F(ServiceTest, KeepsOneAgentPerSelectedDistributionAsSettingsAndRegistrationsChange) {
  set(true, {"Ubuntu"});  // the default listed by name as well: one agent
  service->Start(kBg);
  service->Start(kBg);  // already running: one loop
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Ubuntu"}; }));
  set(true, {"Ubuntu", "Debian"});
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Debian", "Ubuntu"}; }));
  // Registered before it is listed, so the settings change that follows already finds it. That
  // change also clears the default flag, since dropping Ubuntu from the list alone would leave it
  // selected as the default.
  registerDistro("{3}", "Alpine");
  set(false, {"Debian", "Alpine"});
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Alpine", "Debian"}; }));
  // Unregistered: its agent goes at the next pass, which the registry change itself brings.
  registerDistro("{3}", "Alpine", 3);
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Debian"}; }));
  // One each for Ubuntu, Debian and Alpine. Debian stayed selected through several passes, and a
  // fourth agent here would mean it had been restarted. Counted before the later restart.
  EXPECT_EQ(madeNames().size(), 3u);
  EXPECT_THAT(service->Cleanup(kBg).Message(), HasSubstr("integration service is running, cleanup is not allowed"));
  service->Stop(kBg);
  EXPECT_TRUE(runningNames().empty());  // Stop waits for every agent
  // Agents ended by a settings change, a lost registration or Stop are not failures, so the user
  // was never asked.
  EXPECT_TRUE(reporter->shown.empty());

  // Stopped: the clean-up runs in every integrated distribution.
  EXPECT_FALSE(service->Cleanup(kBg));
  // Debian alone: Alpine is still in the list but its registration has state 3, and Ubuntu is no
  // longer selected.
  EXPECT_EQ(wsl->commands, (std::vector<std::string>{"-d Debian -e sh -c [ -d ~/.norvak ] && rm -rf ~/.norvak"}));
  // And it can start again.
  service->Start(kBg);
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Debian"}; }));
}

// Between events the service and its distribution watcher wait as registrations of the event
// loop; stopped either way, they leave nothing running.
TEST_F(ServiceTest, IdleServiceHoldsNoThreadAndEndsByStopOrContext) {
  auto held = [] { return testmain::ThreadsNamed({"wsl integration", "distro watcher"}); };
  for (bool byContext : {false, true}) {
    SCOPED_TRACE(byContext ? "context end" : "Stop");
    set(false, {});
    auto [ctx, cancel] = base::WithCancel(kBg);
    // Ends the context when the round is left, also when a failed assertion returns early.
    base::ScopedCancel release(cancel);
    service->Start(ctx);
    // Without a pass in the log, an empty thread list could merely mean that the service had not
    // begun.
    ASSERT_TRUE(testmain::WaitUntil([&] {
      return !logger::testing::CapturedLog::Get().Matching("resync-ing agents with settings").empty();
    }));
    // Polled, since a thread that has finished its work may take a moment to disappear.
    EXPECT_TRUE(testmain::WaitUntil([&] { return held().empty(); })) << base::Join(held(), ", ");
    set(false, {"Debian"});  // an idle service still hears of changes
    ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Debian"}; }));
    if (byContext) {
      // Unlike Stop, this does not wait for the agents. Cleanup is refused while the service runs,
      // so its first success marks the end.
      cancel();
      // Stopped by itself: a clean-up is allowed once it has.
      ASSERT_TRUE(testmain::WaitUntil([&] { return !service->Cleanup(kBg); }));
    } else {
      service->Stop(kBg);
    }
    EXPECT_TRUE(runningNames().empty());
    EXPECT_TRUE(testmain::WaitUntil([&] { return held().empty(); })) << base::Join(held(), ", ");
  }
  EXPECT_TRUE(reporter->shown.empty());
}

TEST_F(ServiceTest, AFailedAgentAsksTheUserAndSkippingRemovesItsDistribution) {
  // The answer is the option's text with its placeholder left unfilled. Ubuntu is selected twice
  // over, as default and by name, so skipping it has to undo both settings.
  reporter->answers = {"Skip %{distroName} WSL distro"};
  set(true, {"Ubuntu", "Debian"});
  service->Start(kBg);
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames().size() == 2; }));
  {
    std::lock_guard l(mu);
    for (auto& a : made) {
      if (a->Distro() == "Ubuntu") a->Fail(base::Error::New("proxy ended"));
    }
  }
  // Both conditions are needed: the agent stops running before its error reaches the reporter, so
  // the names could match while shown is still empty.
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Debian"} && !reporter->shown.empty(); }));
  errordef::DesktopError found = errordef::FindRecovery(reporter->shown[0]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Recovery()->Title, recovery::WslDistroProxyNotRunning->Title);
  EXPECT_EQ(found->Recovery()->Metadata->DistroName, "Ubuntu");
  // The default flag is off and the name gone from the list.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    auto v = loader->GetSettings();
    return v["EnableIntegrationWithDefaultWslDistro"] == false &&
           v["IntegratedWslDistros"] == base::json::Any::array({"Debian"});
  }));
  // Ubuntu's and Debian's first agents. A third would mean that Ubuntu was selected again after
  // being skipped.
  EXPECT_EQ(madeNames().size(), 2u);  // not made again
}

TEST_F(ServiceTest, ARegistryFailureFallsBackToWslsListAndAFailedListAsksTheUser) {
  // Without the key the registrations cannot be read, so the distributions come from ListDistros.
  platform::DeleteKey(platform::RegistryRoot::CurrentUser, distrowatcher::kLxssKey).IgnoreError();
  // Both are selected by name, but only Debian is running and gets an agent.
  wsl->listed = {{"Ubuntu", {true, "Ubuntu", "Stopped", 2}}, {"Debian", {false, "Debian", "Running", 2}}};
  set(false, {"Ubuntu", "Debian"});
  service->Start(kBg);
  // A stopped distribution waits for a later pass.
  ASSERT_TRUE(testmain::WaitUntil([&] { return runningNames() == std::vector<std::string>{"Debian"}; }));
  service->Stop(kBg);
  // Listing fails too: the pass fails and the user's answer disables the integration.
  wsl->listErr = base::Error::New("wsl is broken");
  reporter->answers = {"Disable the WSL integration"};
  service->Start(kBg);
  ASSERT_TRUE(testmain::WaitUntil([&] { return loader->GetSettings()["IntegratedWslDistros"] == base::json::Any::array(); }));
  // (The watcher of the missing key asks too, with its own recovery.)
  std::lock_guard l(reporter->mu);
  auto it = std::find_if(reporter->shown.begin(), reporter->shown.end(),
                         [](const base::Error& e) { return base::Contains(e.Message(), "retrieving distros"); });
  ASSERT_NE(it, reporter->shown.end());
  // The message shows the path of the failure: the listing error is wrapped once by the listing
  // step and again by the pass.
  EXPECT_EQ(it->Message(), "retrieving distros to integrate with: listing WSL distros: wsl is broken");
  EXPECT_EQ(errordef::FindRecovery(*it)->Recovery(), recovery::WslIntegration);
}

// The whole chain against a real user distribution: the agent's proxy prepares it.
TEST_F(ServiceTest, IntegratesARealDistribution) {
  std::string why;
  // Needs an environment that can host a real distribution; elsewhere the test is skipped with the
  // reason.
  if (!agent::wsldistroproxy::testing::UserDistro::Available(&why)) GTEST_SKIP() << why;
  // The fixture's registered stand-ins leave: WSL never holds two distributions of one name, and
  // which of the two a listing kept would depend on the random identifier of the real one.
  for (const char* id : {"{1}", "{2}"}) {
    ASSERT_FALSE(platform::DeleteKey(platform::RegistryRoot::CurrentUser, std::string(distrowatcher::kLxssKey) + "\\" + id));
  }
  agent::wsldistroproxy::testing::UserDistro distro("/var/tmp/norvak-wslintegration-test-", "Ubuntu");
  // The host's folders (the Windows home the modules are read from) under the test's own root,
  // on drive C: as on Windows: guestlink is handed the resources folder's Windows path.
  const std::string drives = platform::winfs::DrivesRoot();
  platform::winfs::SetDrivesRoot(distro.dir + "/drives");
  // Puts the drives root back even when an assertion leaves the test early. Declared after distro,
  // it is destroyed first.
  struct RestoreDrives {
    std::string dir;
    ~RestoreDrives() { platform::winfs::SetDrivesRoot(dir); }
  } restoreDrives{drives};
  fs::create_directories(distro.dir + "/drives/c/test/app/resources");
  paths::SetIntegrationTestsRoot(distro.dir + "/drives/c/test");
  paths::Init(paths::ModeIntegrationTests);
  // The built-in cluster's CA, and one downloaded module with its Linux plug-in.
  std::string pki = distro.dir + "/pki";
  fs::create_directories(pki);
  // Makes a self-signed certificate and an unencrypted key, the pair from which the kubeconfig
  // checked below is built.
  base::Command openssl("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki + "/ca.key", "-out",
                                    pki + "/ca.crt", "-subj", "/CN=kubernetes-ca", "-days", "30"});
  ASSERT_FALSE(openssl.Run());
  std::string modules = paths::Home(".norvak", "modules");
  fs::create_directories(modules + "/scan");
  fs::create_directories(modules + "/cli-plugins-wsl");
  // Creates an empty file: the check concerns the link to the plug-in, which is not run.
  std::ofstream(modules + "/cli-plugins-wsl/norvak-scan");
  // Set directly in the loader, as no service is running yet that would have to hear of it.
  loader->values["KubernetesRunning"] = true;
  // Replaces the fixture's service, which was never started, with one that uses the real WSL
  // runner and real agents.
  service = newService(reporter, factory, NewWSLDistro(), [pki] { return WslResourcePaths{"/nonexistent.sock", pki}; },
                       distrowatcher::NewDistroWatcher(reporter, windows::registry::NewRegistryKeyWatcher(distrowatcher::kLxssKey)),
                       [](const std::string& d, const agent::AgentSettings& s, const std::string& a) { return agent::New(d, s, a); });
  // Set before Start, so that the commands of the first pass already find it.
  setenv("E2E_TEST_WSL_PATH", NORVAK_WSL_PATH, 1);
  set(true, {});
  service->Start(kBg);
  ASSERT_TRUE(testmain::WaitUntil([&] { return distro.Sh("cat /root/.norvak/config.json 2>/dev/null") ==
                                 "{\n  \"credsStore\": \"desktop.exe\"\n}\n"; }));
  ASSERT_TRUE(testmain::WaitUntil([&] { return base::Contains(distro.Sh("cat /tmp/helper.log 2>/dev/null"), "proxy --distro-name Ubuntu"); }));
  EXPECT_THAT(distro.Sh("grep '^norvak:' /etc/group"), HasSubstr(":root"));
  // After the pass: the cluster's kubeconfig for the owner alone, and the module's plug-in link.
  ASSERT_TRUE(testmain::WaitUntil([&] { return base::Contains(distro.Sh("cat /root/.kube/config 2>/dev/null"), "name: norvak-desktop"); }));
  EXPECT_EQ(distro.Sh("stat -c %a /root/.kube/config"), "600\n");
  // Only the end of the link's target is compared, because what precedes it depends on the test's
  // own folder.
  ASSERT_TRUE(testmain::WaitUntil([&] { return base::Contains(distro.Sh("readlink /root/.norvak/cli-plugins/norvak-scan"),
                                                "/.norvak/modules/cli-plugins-wsl/norvak-scan"); }));
  service->Stop(kBg);
  // Checked without polling: when Stop returns, the helper must already be gone.
  EXPECT_EQ(distro.Sh("cat /run/norvak-desktop-proxy.pid 2>/dev/null"), "");  // the helper has stopped
  // Stopping takes back the credsStore entry but leaves the file, now an empty object. The folder
  // itself goes only with the clean-up below, which is refused before Stop.
  EXPECT_EQ(distro.Sh("cat /root/.norvak/config.json"), "{}\n");
  EXPECT_FALSE(service->Cleanup(kBg));
  EXPECT_EQ(distro.Sh("ls -d /root/.norvak 2>/dev/null"), "");
  // Released here, while the distribution and the drives root still exist; both are destroyed when
  // the test body ends, before TearDown.
  service.reset();
  unsetenv("E2E_TEST_WSL_PATH");
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wslintegration
