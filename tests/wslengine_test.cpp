// The WSL 2 engine on the local VM: the engines manager starts the system's distribution
// through the wsl stand-in, the engine service runs inside it and a container runs through
// our engine client on the host; a killed VM goes through the failure path to recovery, and
// the machine is left as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslengine.h"
#include "tests/container_run.h"
#include "tests/wsl_machine.h"

namespace norvak::corehost::engines {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-wslengine-e2e-";
const std::string kDistro = "norvak-desktop";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s, '\0');
  return s;
}

// What a run may leave on the machine: the distribution's keeper and VM, their cgroups,
// mounts below the test's folder and the engine's socket.
struct Traces {
  std::vector<std::string> cgroups, mounts;
  bool keeper = false, socket = false;
  bool empty() const { return cgroups.empty() && mounts.empty() && !keeper && !socket; }
};

class WSLEngineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
    if (!base::LookPath("podman").ok() || !base::LookPath("busybox").ok()) GTEST_SKIP() << "no podman or busybox";
    distro = std::make_unique<testing::HostRootDistro>(kPrefix);
    ASSERT_FALSE(distro->Register());
    dir = distro->Dir();
    opts = distro->Options();
    machine = std::make_shared<wslengine::Machine>(opts, windows::wsl::wslexec::NewWSLExec());
    enginedeps::Collaborators deps;
    deps.engineClient = enginedeps::EngineClientAt(wslengine::EngineHost(opts));
    Collaborators c = testing::WSLRunCollaborators(settings, enginedeps::New(std::move(deps)), publisher, dialog);
    engines = std::make_unique<Engines>(c, HypervisorMap{{engine::kModeWSL, machine}});
  }

  void TearDown() override {
    if (engines) engines->Shutdown(kBg);
    if (runner.Joinable()) runner.Join();
    engines.reset();
    distro.reset();
  }

  pid_t vmPid() { return atoi(readText(dir + "/wsl/run/" + kDistro + "/vm").c_str()); }

  // The VM's cgroups as the running distribution lists them; their names are this test's own
  // (the folder of distributions is in them), so other distributions on the machine do not count.
  void recordCgroups() {
    for (const std::string& d : base::Split(readText(distro->RunDir() + "/cgroups"), "\n")) {
      if (!d.empty()) cgroups.push_back(d);
    }
  }

  Traces traces() {
    Traces t;
    std::error_code ec;
    for (const std::string& d : cgroups) {
      if (fs::exists(d, ec)) t.cgroups.push_back(d);
    }
    for (const std::string& line : base::Split(readText("/proc/self/mountinfo"), "\n")) {
      if (base::Contains(line, dir)) t.mounts.push_back(line);
    }
    t.keeper = fs::exists(dir + "/wsl/run/" + kDistro + "/keeper");
    t.socket = fs::exists(opts.SocketDir + "/engine.sock");
    return t;
  }

  // A busybox container through our engine client on the host: create, start, wait, logs.
  void runContainer(const std::string& name) {
    // The image comes in through the engine's socket too, by the engine's own remote client.
    base::Command import("podman", {"--url", wslengine::EngineHost(opts), "import", "--change", "CMD [\"/bin/sh\"]",
                                    imageTarball(), "localhost/busybox:latest"});
    std::string importOut;
    import.Stdout = base::Stdio::Capture(&importOut);
    import.Stderr = base::Stdio::Capture(&importOut);
    ASSERT_FALSE(import.Run()) << importOut;

    norvak::e2e::ContainerRun run;
    norvak::e2e::RunContainer(wslengine::EngineHost(opts), "localhost/busybox:latest", name,
                                  "echo hello from the VM; exit 7", &run);
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(run.out, "hello from the VM\n");
  }

  // A busybox root as an image tarball.
  std::string imageTarball() {
    std::string tarball = dir + "/busybox.tar";
    if (fs::exists(tarball)) return tarball;
    std::string root = dir + "/busybox-root";
    fs::create_directories(root + "/bin");
    fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
    for (const char* tool : {"sh", "echo"}) fs::create_symlink("busybox", root + "/bin/" + tool);
    base::Command tar("tar", {"-C", root, "-cf", tarball, "."});
    EXPECT_FALSE(tar.Run());
    return tarball;
  }

  std::unique_ptr<testing::HostRootDistro> distro;
  std::string dir;
  wslengine::Options opts;
  std::shared_ptr<wslengine::Machine> machine;
  std::shared_ptr<testing::MemorySettings> settings = std::make_shared<testing::MemorySettings>();
  std::shared_ptr<testing::RecordingPublisher> publisher = std::make_shared<testing::RecordingPublisher>();
  std::shared_ptr<testing::ScriptedDialog> dialog = std::make_shared<testing::ScriptedDialog>();
  std::unique_ptr<Engines> engines;
  std::vector<std::string> cgroups;
  base::Task runner;
  base::Error runResult;
};

TEST_F(WSLEngineE2ETest, StartRunAContainerStopThenSurviveAKilledVM) {
  ASSERT_TRUE(traces().empty());
  ASSERT_FALSE(engines->Start(kBg));
  ASSERT_EQ(engines->State(), "running");
  EXPECT_GT(vmPid(), 0);
  recordCgroups();
  ASSERT_FALSE(cgroups.empty());
  runContainer("first");
  if (HasFatalFailure()) return;

  ASSERT_FALSE(engines->Stop(kBg));
  EXPECT_EQ(engines->State(), "stopped");
  EXPECT_EQ(publisher->States(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
  Traces left = traces();
  EXPECT_TRUE(left.empty()) << base::Join(left.cgroups, " ") << base::Join(left.mounts, "\n");

  // Under the watcher: the VM is killed while the engine runs; the user chooses to restart.
  dialog->answers = {"Restart"};
  runner = base::Task("engines", [this] { runResult = engines->Run(kBg); });
  publisher->WaitState("running", 2);
  pid_t pid = vmPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  dialog->WaitShown(1);
  publisher->WaitState("running", 3);
  EXPECT_TRUE(base::HasPrefix(dialog->shown[0], "running engine: engine linux/wsl failed to run: starting WSL engine: "
                                                "the engine service ended"))
      << dialog->shown[0];
  EXPECT_EQ(engines->State(), "running");
  EXPECT_NE(vmPid(), pid);
  // The engine's storage lives with the distribution: the image survived the VM.
  runContainer("second");

  engines->Shutdown(kBg);
  runner.Join();
  EXPECT_FALSE(runResult) << runResult.Message();
  EXPECT_EQ(engines->State(), "stopped");
  left = traces();
  EXPECT_TRUE(left.empty()) << base::Join(left.cgroups, " ") << base::Join(left.mounts, "\n");
}

}  // namespace
}  // namespace norvak::corehost::engines
