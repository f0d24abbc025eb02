// The Hyper-V engine on the local VM: the engines manager reconciles the privileged service
// (running, so it is only set to start automatically) and starts the engine through the
// privileged-service stand-in, which boots a local VM over a raw disk in the data folder with
// the engine service inside; a container runs through our engine client on the host, the
// engine stops and starts again with its images kept on the disk, and the machine is left as
// it was. The resource saver stops and starts the same engine when it is idle and needed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "common/cmd/corehost/internal/engines/hypervengine/hypervengine.h"
#include "common/cmd/corehost/internal/idle/fixture_test.h"
#include "common/cmd/corehost/internal/rootless/rootless.h"
#include "platform/env_testing.h"
#include "standins/wardhold/wardhold_testing.h"
#include "tests/container_run.h"

namespace norvak::corehost::engines {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-hyperv-e2e-";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s, '\0');
  return s;
}

// Folders of killed earlier runs: their service (and with it its VM keeper) is gone, but a
// keeper may still hold a VM; it ends it on SIGTERM.
void removeLeftovers() {
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/var/tmp", ec)) {
    std::string dir = e.path().string();
    if (dir.rfind(kPrefix, 0) != 0) continue;
    int owner = atoi(dir.c_str() + kPrefix.size());
    if (owner <= 0 || fs::exists("/proc/" + std::to_string(owner))) continue;
    for (const std::string& line : base::Split(readText("/proc/self/mountinfo"), "\n")) {
      auto fields = base::Split(line, " ");
      if (fields.size() > 4 && base::HasPrefix(fields[4], dir)) {
        base::Command umount("umount", {"-l", fields[4]});
        umount.Run().IgnoreError();
      }
    }
    fs::remove_all(dir, ec);
  }
}

// The engine's API as the proxy's router hands it to the resource saver, read with curl.
proxy::Handler engineForwarder(const std::string& socket) {
  return [socket](proxy::ResponseWriter& w, proxy::Request& r) {
    const std::string url = "http://localhost" + (r.RawQuery.empty() ? r.Path : r.Path + "?" + r.RawQuery);
    std::vector<std::string> args{"-sS", "--max-time", "60", "--unix-socket", socket, "-w", "\n%{http_code}"};
    if (r.Method == "HEAD") args.insert(args.end(), {"-o", "/dev/null", "--head"});
    else args.insert(args.end(), {"-X", r.Method});
    args.push_back(url);
    base::Command c("curl", args);
    std::string out = c.Output().first;
    size_t nl = out.rfind('\n');
    int code = atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(code ? code : 502);
    if (nl != std::string::npos) w.Write(out.data(), nl).IgnoreError();
  };
}

// The user belongs to the service's group.
class member : public rootless::UserManager {
 public:
  base::Error CheckGroupMembership(const std::string&) override { return {}; }
};

class HyperVEngineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
    for (const char* tool : {"podman", "busybox", "mkfs.ext4"}) {
      if (!base::LookPath(tool).ok()) GTEST_SKIP() << "no " << tool;
    }
    removeLeftovers();
    dir = kPrefix + std::to_string(getpid());
    fs::create_directories(dir);
    env.Set("NORVAK_PIPE_DIR", dir + "/pipes");
    service = std::make_unique<wardhold::testing::Service>(NORVAK_WARDHOLD_PATH, dir);
    env.Set("NORVAK_WMI_DIR", service->WmiDir());
    ASSERT_TRUE(service->Start());
    auto client = windows::serviceclient::NewClientAt("serviceClientCLI", service->Endpoint(), {ipc::WithPingDisabled()});
    hv = hypervengine::New(client, publisher);
    settings->s.WslEngineEnabled = false;
    settings->s.LifecycleTimeoutSeconds = 120;
    settings->s.DataFolder = dir + "/data";
    settings->s.DiskSizeMiB = 2048;
    settings->s.Cpus = 2;
    settings->s.MemoryMiB = 2048;
    Collaborators c;
    c.settings = settings;
    c.updater = settings;
    enginedeps::Collaborators deps;
    deps.engineClient = enginedeps::EngineClientAt(engineHost());
    c.deps = enginedeps::New(std::move(deps));
    c.dispatcher = publisher;
    c.errorReporter = dialog;
    c.rootless = std::make_shared<rootless::RootlessManager>(
        rootlessSettings, rootlessSettings, windows::wmi::NewWmiInfo(windows::wmi::NewWmiManager()), client, dialog,
        std::make_shared<member>());
    engines = std::make_unique<Engines>(c, HypervisorMap{{engine::kModeHyperV, hv}});
  }

  void TearDown() override {
    if (engines) engines->Shutdown(kBg);
    engines.reset();
    service.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  std::string engineHost() const { return "unix://" + service->VMDir() + "/engine.sock"; }

  // What a run may leave: the VM's cgroups, mounts below the test's folder, the engine socket.
  std::vector<std::string> traces() {
    std::vector<std::string> t = service->VMCgroups();
    for (const std::string& line : base::Split(readText("/proc/self/mountinfo"), "\n")) {
      if (base::Contains(line, dir)) t.push_back(line);
    }
    if (fs::exists(service->VMDir() + "/engine.sock")) t.push_back("engine.sock");
    return t;
  }

  void runContainer(const std::string& name, bool import) {
    if (import) {
      std::string root = dir + "/busybox-root", tarball = dir + "/busybox.tar";
      fs::create_directories(root + "/bin");
      fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox", fs::copy_options::overwrite_existing);
      for (const char* tool : {"sh", "echo"}) {
        if (!fs::is_symlink(root + "/bin/" + tool)) fs::create_symlink("busybox", root + "/bin/" + tool);
      }
      base::Command tar("tar", {"-C", root, "-cf", tarball, "."});
      ASSERT_FALSE(tar.Run());
      base::Command load("podman", {"--url", engineHost(), "import", "--change", "CMD [\"/bin/sh\"]", tarball,
                                    "localhost/busybox:latest"});
      std::string out;
      load.Stdout = base::Stdio::Capture(&out);
      load.Stderr = base::Stdio::Capture(&out);
      ASSERT_FALSE(load.Run()) << out;
    }
    norvak::e2e::ContainerRun run;
    norvak::e2e::RunContainer(engineHost(), "localhost/busybox:latest", name, "echo hello from Hyper-V; exit 3",
                              &run);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "hello from Hyper-V\n");
  }

  platform::testing::ScopedEnv env;
  std::string dir;
  std::unique_ptr<wardhold::testing::Service> service;
  std::shared_ptr<engine::Hypervisor> hv;
  std::shared_ptr<testing::MemorySettings> settings = std::make_shared<testing::MemorySettings>();
  std::shared_ptr<testing::MemorySettingsOf<rootless::rootlessSettings>> rootlessSettings =
      std::make_shared<testing::MemorySettingsOf<rootless::rootlessSettings>>();
  std::shared_ptr<testing::RecordingPublisher> publisher = std::make_shared<testing::RecordingPublisher>();
  std::shared_ptr<testing::ScriptedDialog> dialog = std::make_shared<testing::ScriptedDialog>();
  std::unique_ptr<Engines> engines;
};

TEST_F(HyperVEngineE2ETest, StartsRunsAContainerStopsAndKeepsItsDisk) {
  ASSERT_EQ(engines->Start(kBg).Message(), "<nil>");
  ASSERT_EQ(engines->State(), "running");
  runContainer("first", true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(service->Routes(),
            (std::vector<std::string>{"/windowscontainers/is-running", "/startmode/auto", "/windowsfeatures/check",
                                      "/hyperv/check-virtualization", "/dns/refresh-hosts", "/hyperv/stop",
                                      "/hyperv/create", "/hyperv/start"}));
  EXPECT_TRUE(dialog->shown.empty());
  EXPECT_TRUE(base::Contains(service->Bodies("/hyperv/create")[0], R"("diskSizeMiB":2048)"));

  ASSERT_FALSE(engines->Stop(kBg));
  EXPECT_EQ(engines->State(), "stopped");
  EXPECT_EQ(service->Routes().back(), "/hyperv/stop");
  EXPECT_EQ(publisher->States(), (std::vector<std::string>{"starting", "", "running", "stopping", "stopped"}));
  auto left = traces();
  EXPECT_TRUE(left.empty()) << base::Join(left, "\n");
  EXPECT_TRUE(fs::exists(dir + "/data/Norvak.raw"));

  // The image lives on the VM's disk: a new VM over the same disk still has it.
  ASSERT_FALSE(engines->Start(kBg));
  runContainer("second", false);
  ASSERT_FALSE(engines->Stop(kBg));

  ASSERT_FALSE(hv->Cleanup(kBg, false, dir + "/data"));
  EXPECT_FALSE(fs::exists(dir + "/data/Norvak.raw"));
  left = traces();
  EXPECT_TRUE(left.empty()) << base::Join(left, "\n");
}

// The resource saver with WSL 2 off: an idle engine is stopped through the engines' own stop,
// the engine's lists answer from the recording meanwhile, and a call that needs the engine
// starts it again through the engines' own start.
TEST_F(HyperVEngineE2ETest, TheResourceSaverStopsAnIdleEngineAndACreateStartsItAgain) {
  ASSERT_EQ(engines->Start(kBg).Message(), "<nil>");
  runContainer("before", true);
  if (HasFatalFailure()) return;

  auto saverSettings = std::make_shared<idle::memorySettings>();
  saverSettings->s.UseResourceSaver = true;
  saverSettings->s.WslEngineEnabled = false;
  saverSettings->s.AutoPauseTimeoutSeconds = 2;
  auto pause = std::make_shared<idle::fakePause>();
  auto cache = std::make_shared<apicache::Cache>();
  idle::Dependencies deps;
  deps.pauseHandler = pause;
  deps.engines = std::shared_ptr<API>(std::shared_ptr<void>(), engines.get());  // the fixture owns them
  deps.cache = cache;
  deps.dispatcher = std::make_shared<idle::recordingDispatcher>();
  deps.settings = saverSettings;
  deps.balloonPipe = dir + "/pipes/norvakVirtualization";
  deps.cpuTimes = [] { return base::Result<processes::PsOutput>(base::Error::New("no VM process")); };
  auto monitor = std::make_shared<idle::Monitor>(std::move(deps));
  ASSERT_FALSE(monitor->Initialize());
  const proxy::Handler engine = engineForwarder(service->VMDir() + "/engine.sock");
  proxy::Handler front = monitor->InitCache(engine)(engine);
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Task runner("idle monitor", [&, ctx = ctx] { EXPECT_FALSE(monitor->Run(ctx)); });
  ::norvak::corehost::events::Event booted;
  booted.Norvak = "running";
  ASSERT_FALSE(monitor->HandleEvent(booted));

  auto status = [&] { return monitor->GetStatus(kBg); };
  idle::waitFor([&] { return status().VmStopped; }, "the idle engine to be stopped", std::chrono::seconds(180));
  EXPECT_EQ(engines->State(), "stopped");
  EXPECT_FALSE(fs::exists(service->VMDir() + "/engine.sock"));
  idle::memoryWriter listed;
  proxy::Request list = idle::newRequest("GET", "/v1.43/containers/json", "all=1");
  front(listed, list);
  EXPECT_EQ(listed.code(), 200);
  EXPECT_TRUE(base::Contains(listed.text(), "/before")) << listed.text();

  // The proxy reports a create: the engine must run for it.
  const handlers::idle::ApiCall create{"POST", "", "/v1.43/containers/create", "", "cli"};
  ASSERT_FALSE(monitor->ApiCallStart(create));
  idle::waitFor([&] { return !status().VmStopped && engines->State() == "running"; }, "the engine to start again",
                std::chrono::seconds(180));
  runContainer("after", false);
  ASSERT_FALSE(monitor->DelAPIInFlight(create));
  idle::memoryWriter relisted;
  front(relisted, list);
  EXPECT_EQ(relisted.code(), 200);
  EXPECT_TRUE(base::Contains(relisted.text(), "/after")) << "the recording answered a running engine's list: "
                                                         << relisted.text();
  EXPECT_EQ(pause->taken(), (std::vector<std::string>{"shutdown on", "shutdown off"}));
  EXPECT_EQ(pause->count("pause"), 0) << "the stop mode froze the VM";

  cancel();
  runner.Join();
  monitor.reset();
  ASSERT_FALSE(engines->Stop(kBg));
}

}  // namespace
}  // namespace norvak::corehost::engines
