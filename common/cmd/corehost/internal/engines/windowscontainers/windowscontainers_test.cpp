#include "common/cmd/corehost/internal/engines/windowscontainers/windowscontainers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/windows/serviceclient/serviceclient_testing.h"
#include "platform/env_testing.h"
#include "standins/wardhold/wardhold_testing.h"

namespace norvak::corehost::engines::windowscontainers {
namespace {

using ::testing::ElementsAre;
using windows::serviceclient::Feature;
using windows::serviceclient::testing::FakeClient;
const base::Context kBg = base::Context::Background();

// Injects until its context ends, or fails when told to.
class FakeInjector : public HostsInjector {
 public:
  base::Error InjectHostsOnWindowsContainerStart(const base::Context& ctx) override {
    started.Open();
    if (fail.Wait(ctx)) return base::Error::New("engine events ended");
    return ctx.Err();
  }
  testing::Gate started, fail;
};

class WindowsContainersTest : public ::testing::Test {
 protected:
  std::shared_ptr<windowsContainersEngine> engine(std::shared_ptr<windows::serviceclient::Client> c) {
    return std::make_shared<windowsContainersEngine>(c, publisher, "/home/u/.norvak/certs.d", injector, true);
  }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& e : publisher->WaitFor(0)) out.push_back(e.Content + "/" + e.Source);
    return out;
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<testing::RecordingPublisher> publisher = std::make_shared<testing::RecordingPublisher>();
  std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
};

// This machine cannot run Windows containers: the service says so and nothing is started.
TEST_F(WindowsContainersTest, TheStandInServiceRefusesTheModeClearly) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  wardhold::testing::Service service(NORVAK_WARDHOLD_PATH, dir.path());
  ASSERT_TRUE(service.Start());
  auto wc = engine(windows::serviceclient::NewClientAt("serviceClientCLI", service.Endpoint()));
  base::Error err = wc->Run(kBg, {});
  EXPECT_EQ(err.Message(),
            "checking preconditions: windows containers are not supported by your Windows version, check the "
            "documentation for the minimum requirements");
  EXPECT_TRUE(base::Is(err, ErrNotSupported));
  EXPECT_EQ(errordef::FindRecovery(err)->Recovery(), recovery::WindowsContainersNotSupported);
  EXPECT_EQ(wc->WaitForReady(kBg).Message(), err.Message());
  EXPECT_EQ(service.Routes(), std::vector<std::string>{"/windowsfeatures/check"});
}

TEST_F(WindowsContainersTest, FeatureCheckTextsAndRecoveries) {
  const Feature hv{"Microsoft-Hyper-V", "Hyper-V Platform"}, containers{"Containers", "Containers"};
  struct Case {
    const char* name;
    std::function<void(FakeClient&)> host;
    std::string text;
    errordef::RecoveryPtr recovery;
  };
  std::vector<Case> cases = {
      {"one disabled", [&](auto& c) { c.missing.NotEnabled = {containers}; },
       "need to install feature: Containers (Containers)", recovery::WindowsContainersNotEnabled},
      {"both disabled", [&](auto& c) { c.missing.NotEnabled = {hv, containers}; },
       "need to install features: Microsoft-Hyper-V (Hyper-V Platform), Containers (Containers)",
       recovery::WindowsContainersNotEnabled},
      {"service down",
       [](auto& c) { c.errors["CheckWindowsFeatures"] = base::Error::New("norvak service is not running"); },
       "checking windows features: norvak service is not running", recovery::NorvakServiceNotRunning},
      {"other failure", [](auto& c) { c.errors["CheckWindowsFeatures"] = base::Error::New("pipe broke"); },
       "checking windows features: pipe broke", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeClient>();
    c.host(*fake);
    base::Error err = engine(fake)->Run(kBg, {});
    EXPECT_EQ(err.Message(), "checking preconditions: " + c.text);
    EXPECT_EQ(errordef::FindRecovery(err)->Recovery(), c.recovery);
    EXPECT_THAT(fake->Calls(), ElementsAre("CheckWindowsFeatures Microsoft-Hyper-V,Containers"));
  }
}

TEST_F(WindowsContainersTest, RunsUntilStoppedAndStopsTheDaemon) {
  auto wc = engine(client);
  EngineSettings s;
  s.OverrideWindowsNorvakdPort = 2376;
  s.OverrideProxyExclude = "*.corp";
  base::Error runErr = base::Error::New("not returned");
  base::Task running("run", [&] { runErr = wc->Run(kBg, s); });
  ASSERT_FALSE(wc->WaitForReady(kBg));
  injector->started.Wait(kBg);
  EXPECT_EQ(wc->Cleanup(kBg, false, "").Message(), "cannot cleanup while engine is running");
  wc->Stop();
  running.Join();
  EXPECT_FALSE(runErr) << runErr.Message();
  EXPECT_THAT(client->Calls(),
              ElementsAre("CheckWindowsFeatures Microsoft-Hyper-V,Containers", "WindowsContainersUpdateHosts",
                          "WindowsContainersStart null /home/u/.norvak/certs.d 2376 *.corp true",
                          "WindowsContainersStop"));
  EXPECT_EQ(client->stopContextLive, std::vector<bool>{true});
  EXPECT_THAT(contents(), ElementsAre("starting Windows Containers engine/windowscontainers",
                                      "stopped Windows Containers engine/windowscontainers"));
}

TEST_F(WindowsContainersTest, AFailedHostsInjectionEndsTheRun) {
  auto wc = engine(client);
  EngineSettings s;
  s.WindowsNorvakdConfiguration = {{"experimental", true}, {"debug", false}};
  injector->fail.Open();
  base::Error err = wc->Run(kBg, s);
  EXPECT_EQ(err.Message(), "engine events ended");
  auto calls = client->Calls();
  EXPECT_EQ(calls[2], R"(WindowsContainersStart {"debug":false,"experimental":true} /home/u/.norvak/certs.d 0  true)");
  EXPECT_EQ(calls.back(), "WindowsContainersStop");
  EXPECT_EQ(contents().back(), "stopped Windows Containers engine/windowscontainers");
}

TEST_F(WindowsContainersTest, CleanupRemovesOnlyWithoutKeepDisk) {
  auto wc = engine(client);
  EXPECT_FALSE(wc->Cleanup(kBg, true, "/data"));
  EXPECT_TRUE(client->Calls().empty());
  client->errors["WindowsContainersDestroy"] = base::Error::New("busy");
  EXPECT_EQ(wc->Cleanup(kBg, false, "/data").Message(), "busy");
  EXPECT_THAT(client->Calls(), ElementsAre("WindowsContainersDestroy"));
}

}  // namespace
}  // namespace norvak::corehost::engines::windowscontainers
