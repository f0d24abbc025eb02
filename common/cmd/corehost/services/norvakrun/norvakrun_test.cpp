#include "common/cmd/corehost/services/norvakrun/norvakrun.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testmain/wait.h"
#include "common/pkg/bugsnag/bugsnag_testing.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::corehost::services::norvakrun {
namespace {

namespace fs = std::filesystem;
using logger::testing::CapturedLog;
using ::testing::HasSubstr;

constexpr const char* kImage = "localhost/norvak/test-service";
constexpr const char* kUser = "9a1f0c52-user";

// A real engine, and a command-line program that runs the engine's own client on its storage
// for whichever context it is given.
class ServiceContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
    auto e = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = std::move(*e);
    auto imported = engine->ImportBusybox(std::string(kImage) + ":77");
    ASSERT_TRUE(imported.ok()) << imported.error().Message();
    auto digest = engine->Run({"image", "inspect", "--format", "{{.Digest}}", std::string(kImage) + ":77"});
    ASSERT_TRUE(digest.ok());
    pinned = std::string(base::TrimSpace(*digest));
    cli = engine->Dir() + "/norvak";
    // The containers get no network: they talk over their standard streams only.
    std::ofstream(cli) << "#!/bin/sh\n[ \"$1\" = --context ] || exit 64\nshift 2\n"
                       << "if [ \"$1\" = run ]; then shift; set -- run --network none \"$@\"; fi\n"
                       << "export CONTAINERS_CONF=" << engine->Dir() << "/containers.conf\n"
                       << "exec podman --root " << engine->Dir() << "/root --runroot " << engine->Dir()
                       << "/runroot --tmpdir " << engine->Dir() << "/tmp --storage-driver vfs \"$@\"\n";
    fs::permissions(cli, fs::perms::owner_all);
    (void)CapturedLog::Get().Take();
  }
  void TearDown() override {
    if (engine) engine->Run({"rm", "-af"}).IgnoreError();
  }

  Installation installation() {
    Installation inst;
    inst.cliPath = [this]() -> base::Result<std::string> { return cli; };
    inst.buildNumber = []() -> base::Result<std::string> { return std::string("77"); };
    inst.imageDigest = [this](const std::string& image) -> base::Result<std::string> {
      if (image != kImage) return base::Errorf("no pinned digest for image %s", image);
      return pinned;
    };
    inst.userID = [] { return std::string(kUser); };
    inst.retry = std::chrono::milliseconds(50);
    return inst;
  }
  // The service's stand-in: the guest's marker, then it reads its input and never answers.
  std::unique_ptr<NorvakRun> recipe(std::string image = kImage) {
    return std::make_unique<NorvakRun>(
        image, std::vector<std::string>{"--cap-add", "CAP_SYSLOG", "--label", kContainerTestingLabel},
        std::vector<std::string>{"sh", "-c", "printf MARK; cat >/dev/null"}, installation());
  }
  std::vector<std::string> containers() {
    auto out = engine->Run({"ps", "-a", "--filter", "label=com.norvak.desktop.service", "--format", "{{.ID}}"});
    std::vector<std::string> ids;
    for (auto& l : base::Split(out.ok() ? *out : "", "\n")) {
      if (!base::TrimSpace(l).empty()) ids.emplace_back(base::TrimSpace(l));
    }
    return ids;
  }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(paths::TasksDir(), ec)) out.push_back(e.path().filename());
    return out;
  }

  bugsnag::testing::LoopbackReports reports;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::string pinned, cli;
};

TEST_F(ServiceContainerTest, StartsPinnedWithItsLabelsOnceAndStopsWithoutAReport) {
  // A leftover of an earlier run of the backend, same user and image: removed first.
  ASSERT_TRUE(engine
                  ->Run({"create", "--label", "com.norvak.desktop.service", "--label", std::string("user=") + kUser,
                         "--label", std::string("image=") + kImage, std::string(kImage) + ":77", "true"})
                  .ok());
  const auto leftover = containers();
  ASSERT_EQ(leftover.size(), 1u);

  auto run = recipe();
  auto forwarder = GetContainerSocketforwarder(base::Context::Background(), run.get(), "cloud");
  ASSERT_TRUE(forwarder.ok()) << forwarder.error().Message();
  ASSERT_FALSE(run->ensureRunning(base::Context::Background(), "cloud"));  // already running
  ASSERT_TRUE(testmain::WaitUntil([&] { return containers().size() == 1 && containers()[0] != leftover[0]; }, std::chrono::seconds(90)));
  EXPECT_EQ(run->forwarder(), *forwarder);
  EXPECT_NE(*forwarder, nullptr);
  const std::string id = containers()[0];

  auto inspect = [&](const std::string& format) {
    return std::string(base::TrimSpace(engine->Run({"inspect", "--format", format, id}).value_or("")));
  };
  // The engine keeps the reference by its digest alone.
  EXPECT_EQ(inspect("{{.ImageName}}"), std::string(kImage) + "@" + pinned);
  EXPECT_EQ(inspect("{{index .Config.Labels \"user\"}}"), kUser);
  EXPECT_EQ(inspect("{{index .Config.Labels \"image\"}}"), kImage);
  EXPECT_EQ(inspect("{{.HostConfig.Privileged}}"), "false");
  EXPECT_THAT(inspect("{{.HostConfig.CapAdd}}"), HasSubstr("CAP_SYSLOG"));
  EXPECT_EQ(inspect("{{len .Mounts}}"), "0");
  EXPECT_EQ(CapturedLog::Get()
                .Matching("starting service container: " + cli + " --context cloud run -i --rm --log-driver none --label user=" +
                          kUser + " --label com.norvak.desktop.service --label image=" + kImage +
                          " --cap-add CAP_SYSLOG --label " + kContainerTestingLabel + " " + kImage + ":77@" + pinned +
                          " sh -c printf MARK; cat >/dev/null")
                .size(),
            1u);
  ASSERT_EQ(records().size(), 1u);

  RestartRemote(run.get());
  EXPECT_TRUE(containers().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(CapturedLog::Get().Matching("exited").empty());
  for (const auto& e : reports.Events()) ADD_FAILURE() << e["exceptions"][0]["message"].dump();
}

TEST_F(ServiceContainerTest, ARunCommandThatEndsOnItsOwnIsReportedOnceAndNotRestarted) {
  auto run = recipe();
  ASSERT_FALSE(run->ensureRunning(base::Context::Background(), "cloud"));
  ASSERT_TRUE(testmain::WaitUntil([&] { return containers().size() == 1; }, std::chrono::seconds(90)));
  ASSERT_TRUE(engine->Run({"kill", containers()[0]}).ok());
  ASSERT_TRUE(testmain::WaitUntil([] { return !CapturedLog::Get().Matching("exited: ").empty(); }, std::chrono::seconds(90)));
  ASSERT_TRUE(testmain::WaitUntil([&] { return records().empty(); }, std::chrono::seconds(90)));
  auto events = reports.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0]["exceptions"][0]["message"].get<std::string>(), HasSubstr(std::string("norvak run ") + kImage));
  // The old forwarder stays until a restart is asked for.
  ASSERT_FALSE(run->ensureRunning(base::Context::Background(), "cloud"));
  EXPECT_TRUE(containers().empty());
  // Its clean-up still works although the run's own context has ended (the stand-in never
  // spoke the forwarder's protocol: that failure is reported, the removal's is not).
  run->ensureStopped();
  EXPECT_EQ(CapturedLog::Get().Matching("exited: ").size(), 1u);
  EXPECT_TRUE(CapturedLog::Get().Matching("removing old containers").empty());
}

TEST_F(ServiceContainerTest, FailuresBeforeTheStartLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> breakIt;
    std::string image;
    std::string want;
    base::Duration limit = std::chrono::seconds(60);
  } cases[] = {
      {"unpinned image", [](Installation&) {}, "localhost/norvak/unpinned",
       "pinning image localhost/norvak/unpinned: no pinned digest for image localhost/norvak/unpinned"},
      {"no user", [](Installation& i) { i.userID = [] { return std::string(); }; }, kImage,
       "removing old containers: no user ID"},
      {"engine unreachable", [this](Installation& i) { i.cliPath = [] { return base::Result<std::string>(std::string("/bin/false")); }; (void)this; },
       kImage, "removing old containers: waiting for Norvak CLI: context deadline exceeded", std::chrono::milliseconds(300)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst = installation();
    c.breakIt(inst);
    NorvakRun run(c.image, {}, {"true"}, inst);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.limit);
    base::Error err = run.ensureRunning(ctx, "cloud");
    EXPECT_EQ(err.Message(), c.want);
    if (c.limit > std::chrono::seconds(1)) {
      auto none = GetContainerSocketforwarder(ctx, &run, "cloud");
      EXPECT_EQ(none.ok() ? std::string() : none.error().Message(), "starting norvak run service: " + c.want);
    }
    cancel();
    EXPECT_TRUE(containers().empty());
    EXPECT_TRUE(records().empty());
  }
}

TEST(ServiceRecipesTest, OnlyTheNamedPrivilegesAndMounts) {
  Installation none;
  struct Case {
    std::unique_ptr<NorvakRun> run;
    bool engineSocket;
  } cases[] = {{StatsRecipe(none), false},
               {DiagnosticsRecipe(none), true},
               {ContainerFilesystemRecipe(none), true},
               {VolumeContentsRecipe(none), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run->Image);
    const std::string opts = base::Join(c.run->Opts, " ");
    EXPECT_THAT(opts, ::testing::Not(HasSubstr("--privileged")));
    EXPECT_EQ(base::Contains(opts, "/var/run/norvak.sock"), c.engineSocket);
    EXPECT_THAT(opts, ::testing::EndsWith(std::string("--label ") + kContainerTestingLabel));
  }
}

}  // namespace
}  // namespace norvak::corehost::services::norvakrun
