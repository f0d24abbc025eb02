// The machine of the WSL 2 mode against the wsl stand-in, with small distributions whose
// engine service is a script: it fails at once, or runs until it is stopped.
#include "common/cmd/corehost/internal/engines/wslengine/wslengine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::engines::wslengine {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-wslengine-test-";

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
    if (!base::LookPath("busybox").ok()) GTEST_SKIP() << "no busybox";
    wsl::testing::RemoveLeftovers(kPrefix);
    dir = kPrefix + std::to_string(getpid());
    fs::create_directories(dir);
    setenv("NORVAK_WSL_DIR", (dir + "/wsl").c_str(), 1);
    setenv("E2E_TEST_WSL_PATH", NORVAK_WSL_PATH, 1);
    opts.Distro = "norvak-desktop";
    opts.InstallDir = dir + "/distro";
    opts.SocketDir = dir + "/wsl/run/norvak-desktop/sockets";
  }
  void TearDown() override {
    if (dir.empty()) return;
    unregister();
    fs::remove_all(dir);
    unsetenv("NORVAK_WSL_DIR");
    unsetenv("E2E_TEST_WSL_PATH");
  }

  // A distribution image whose engine service is the given shell script, with more programs
  // (path in the image, script) beside it.
  std::string image(const std::string& engineScript, std::map<std::string, std::string> programs = {}) {
    std::string work = dir + "/image-work";
    fs::remove_all(work);  // a test may make more than one
    EXPECT_FALSE(wsl::testing::MakeImage(work, dir + "/unused.tar"));
    programs["/bin/podman"] = engineScript;
    for (const auto& [path, script] : programs) {
      std::ofstream(work + "/image" + path) << "#!/bin/sh\n" << script << "\n";
      fs::permissions(work + "/image" + path, fs::perms::owner_all);
    }
    for (const char* tool : {"rm", "printf"}) fs::create_symlink("busybox", work + "/image/bin/" + tool);
    std::string tarball = dir + "/image.tar";
    base::Command tar("tar", {"-C", work + "/image", "-cf", tarball, "."});
    EXPECT_FALSE(tar.Run());
    return tarball;
  }

  void unregister() {
    base::Command cmd(NORVAK_WSL_PATH, {"--unregister", opts.Distro});
    (void)cmd.Run();
  }

  bool distroRunning() { return fs::exists(dir + "/wsl/run/" + opts.Distro + "/keeper"); }
  bool registered() { return fs::exists(dir + "/wsl/distros/" + opts.Distro + "/path"); }

  std::string dir;
  Options opts;
};

TEST_F(MachineTest, StartsThatFailReachTheWaiter) {
  struct Case {
    std::string name, engine;  // engine: the service's script; empty: no image to import
    std::string wantErr;       // the start's error as Run returns it
    bool wantReady;            // whether the start was reported ready before the failure
    errordef::RecoveryPtr wantRecovery;
    std::string forwarder;     // the ports' forwarder the image should hold
  };
  std::vector<Case> cases = {
      {"not registered, no image", "",
       "starting WSL engine: preparing the distribution: the WSL distribution norvak-desktop is not registered",
       false, nullptr},
      {"engine service exits", "exit 3", "starting WSL engine: the engine service ended: exit status 3", true,
       recovery::WslAbruptStop},
      {"image cannot be imported", "-", "", false, recovery::WslCommandError},
      // Without it no published port would answer: the start fails and names it.
      {"the image lacks the ports' forwarder", "exec sleep 1000",
       "starting WSL engine: the engine service did not start: tunnelry-forwarder is missing from the distribution: " +
           ImagePortsForwarder() + ": the engine service ended: exit status 127",
       false, recovery::WslAbruptStop, ImagePortsForwarder()},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    unregister();
    opts.Image = tc.engine.empty() ? "" : tc.engine == "-" ? dir + "/missing.tar" : image(tc.engine);
    opts.PortsForwarder = tc.forwarder;
    Machine m(opts, windows::wsl::wslexec::NewWSLExec());
    base::Error err = m.Run(kBg, {});
    if (tc.wantErr.empty()) {
      // The WSL command's own error, with what WSL said; no "starting" wrap beside a recovery.
      EXPECT_TRUE(base::HasPrefix(err.Message(), "preparing the distribution: ")) << err.Message();
      EXPECT_TRUE(base::Contains(err.Message(), "ERROR_FILE_NOT_FOUND")) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), tc.wantErr);
    }
    errordef::DesktopError found = errordef::FindRecovery(err);
    EXPECT_EQ(found ? found->Recovery() : nullptr, tc.wantRecovery);
    // The slot keeps the first outcome posted.
    base::Error ready = m.WaitForReady(kBg);
    EXPECT_EQ(!ready, tc.wantReady) << ready.Message();
    EXPECT_FALSE(distroRunning());
    EXPECT_EQ(registered(), !tc.engine.empty() && tc.engine != "-");
  }
}

TEST_F(MachineTest, RunsUntilStoppedOrCancelledAndCleansUpOnlyWhenIdle) {
  opts.Image = image("echo service up; exec sleep 1000");
  Machine m(opts, windows::wsl::wslexec::NewWSLExec());

  struct Case {
    std::string name;
    bool cancel;  // end the run through its context rather than Stop
  };
  for (auto tc : std::vector<Case>{{"stop", false}, {"context", true}}) {
    SCOPED_TRACE(tc.name);
    m.ResetState();
    auto [ctx, cancel] = base::WithCancel(kBg);
    base::Error runErr = base::Error::New("not returned");
    base::Task run("run", [&, ctx = ctx] { runErr = m.Run(ctx, {}); });
    ASSERT_FALSE(m.WaitForReady(kBg));
    EXPECT_TRUE(distroRunning());
    EXPECT_EQ(m.Cleanup(kBg, false, "").Message(), "cannot cleanup while engine is running");
    if (tc.cancel) {
      cancel();
    } else {
      m.Stop();
      // Stop returned once the run had ended the distribution (runErr is the task's until Join).
      EXPECT_FALSE(distroRunning());
    }
    run.Join();
    cancel();
    EXPECT_FALSE(runErr) << runErr.Message();
    EXPECT_FALSE(distroRunning());
    EXPECT_TRUE(registered());
  }

  EXPECT_FALSE(m.Cleanup(kBg, true, ""));
  EXPECT_TRUE(registered());
  EXPECT_FALSE(m.Cleanup(kBg, false, ""));
  EXPECT_FALSE(registered());
}

TEST_F(MachineTest, ThePortsForwarderRunsBesideTheEngineWithTheDataSocket) {
  // A path the shell must take as one word.
  opts.PortsForwarder = "/bin/it's a forwarder";
  opts.Image = image("echo service up; exec sleep 1000",
                     {{opts.PortsForwarder, "printf '%s\\n' \"$0\" \"$@\" > /run/vsock/args.tmp\n"
                                            "busybox mv /run/vsock/args.tmp /run/vsock/forwarder-args"}});
  Machine m(opts, windows::wsl::wslexec::NewWSLExec());
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Task run("run", [&, ctx = ctx] { (void)m.Run(ctx, {}); });
  ASSERT_FALSE(m.WaitForReady(kBg));
  const std::string args = opts.SocketDir + "/forwarder-args";
  {
    auto [wait, done] = base::WithTimeout(kBg, std::chrono::minutes(1));
    while (!fs::exists(args) && !wait.WaitFor(std::chrono::milliseconds(20))) {
    }
    done();
  }
  std::stringstream got;
  got << std::ifstream(args).rdbuf();
  EXPECT_EQ(got.str(), opts.PortsForwarder + "\n/run/vsock/tunnelry-data.sock\n");
  EXPECT_EQ(TunnelryDataSocket(opts), opts.SocketDir + "/tunnelry-data.sock");
  m.Stop();
  run.Join();
  cancel();
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine
