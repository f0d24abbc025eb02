#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/bootstrap/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner::bootstrap {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();
// The process id is appended to form the test's own directory, while the bare prefix goes to the
// removal of leftovers.
const std::string kPrefix = "/var/tmp/norvak-wslbootstrap-test-";

// A distribution whose kindling and storewell run the script the test puts in place.
class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the wsl stand-in's distributions need root";
    if (!base::LookPath("busybox").ok()) GTEST_SKIP() << "no busybox";
    wsl::testing::RemoveLeftovers(kPrefix);
    dir = kPrefix + std::to_string(getpid());
    fs::create_directories(dir);
    setenv("NORVAK_WSL_DIR", (dir + "/wsl").c_str(), 1);
    setenv("E2E_TEST_WSL_PATH", NORVAK_WSL_PATH, 1);
    std::string work = dir + "/work";
    ASSERT_FALSE(wsl::testing::MakeImage(work, dir + "/unused.tar"));
    // script() runs printf inside the distribution, and busybox picks its applet by the name it is
    // called under.
    fs::create_symlink("busybox", work + "/image/bin/printf");
    for (auto [path, script] : {std::pair{"/bin/kindling", "/etc/kindling-script"}, {"/storewell", "/etc/storewell-script"}}) {
      // The wrapper records its arguments, then sources the script instead of running it as a
      // child. An "exec sleep 600" thus replaces the program itself, and an "exit 3" becomes the
      // program's own exit status.
      std::ofstream(work + "/image" + path) << "#!/bin/sh\necho \"$@\" > /tmp/args\n. " << script << "\n";
      fs::permissions(work + "/image" + path, fs::perms::owner_all);
    }
    base::Command tar("tar", {"-C", work + "/image", "-cf", dir + "/image.tar", "."});
    ASSERT_FALSE(tar.Run());
    base::Command imp(NORVAK_WSL_PATH, {"--import", kDistro, dir + "/install", dir + "/image.tar"});
    ASSERT_FALSE(imp.Run());
  }
  void TearDown() override {
    // An empty dir means SetUp skipped, so there is no distribution or directory to remove.
    if (dir.empty()) return;
    base::Command un(NORVAK_WSL_PATH, {"--unregister", kDistro});
    un.Run().IgnoreError();
    fs::remove_all(dir);
    unsetenv("NORVAK_WSL_DIR");
    unsetenv("E2E_TEST_WSL_PATH");
  }
  void script(const std::string& file, const std::string& text) {
    // The text travels as $1, with the second "sh" as $0, so quotes inside a script need no
    // escaping, and "%s" keeps printf from interpreting percent signs or backslashes in it. The
    // file name is pasted into the command and must be a plain path.
    base::Command put(NORVAK_WSL_PATH, {"-d", kDistro, "-u", "root", "-e", "sh", "-c", "printf %s \"$1\" > " + file, "sh", text});
    ASSERT_FALSE(put.Run());
  }
  std::string sh(const std::string& command) {
    base::Command c(NORVAK_WSL_PATH, {"-d", kDistro, "-u", "root", "-e", "sh", "-c", command});
    return c.Output().first;
  }

  static constexpr const char* kDistro = "norvak-desktop";
  std::string dir;
  std::shared_ptr<windows::wsl::wslexec::WSLExec> wsl = windows::wsl::wslexec::NewWSLExec();
  KindlingPaths paths = [] { return base::Result<std::pair<std::string, std::string>>(std::pair{"/base.img", "/cli.iso"}); };
};

// In "exits before ready", the command's wait hands "running kindling: exit status 3" to the
// group, which ends the context. The wait for readiness then gives up and bootstrap returns the
// context's error, while group.Wait() returns the exit's.
TEST_F(ProgramsTest, KindlingIsReadyAtItsLineAndItsErrorLinesEndTheEngine) {
  struct Case {
    std::string name, script;
    bool cancel;           // end the run's context before readiness
    bool wantReady;        // bootstrap returned no error
    std::string wantGroup; // the task group's error
  };
  std::vector<Case> cases = {
      // Ready first: an error line before it would end the run's context while the ready line is
      // still on its way, and which of the two the wait saw first would be chance.
      {"ready then error line", "echo 'pre-bootstrap complete'; echo 'Error creating 002-bridge: no'; exec sleep 600",
       false, true, "error spotted in kindling log: \"Error creating 002-bridge: no\""},
      {"fatal line", "echo '[2026][F] boom'; exec sleep 600", false, false, "error spotted in kindling log: \"[2026][F] boom\""},
      {"VM creation failure", "echo 'Wsl/Service/0x80070032'; exec sleep 600", false, false, "WSL VM creation failed"},
      {"exits before ready", "exit 3", false, false, "running kindling: exit status 3"},
      {"context ends first", "exec sleep 600", true, false, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    script("/etc/kindling-script", tc.script);
    base::ErrGroup group(kBg);
    // The script of the timeout case prints nothing, so the 500 ms deadline is what ends the wait
    // for readiness.
    auto [ctx, cancel] = tc.cancel ? base::WithTimeout(group.context(), std::chrono::milliseconds(500))
                                   : base::WithCancel(group.context());
    base::Error err = bootstrap(ctx, wsl, kDistro, paths, {"--extra"}, group);
    EXPECT_EQ(!err, tc.wantReady) << err.Message();
    if (tc.cancel) {
      EXPECT_EQ(err, base::ErrDeadlineExceeded);
    }
    // With no error of its own, the group ends only once the context has ended and kindling with
    // it. In the other cases the wanted error itself ends the context.
    if (tc.wantGroup.empty()) cancel();  // the engine's stop
    base::Error gerr = group.Wait();
    EXPECT_EQ(gerr ? gerr.Message() : "", tc.wantGroup);
    cancel();
  }
  // Each start overwrites /tmp/args, so this is the last case's command line. Extra arguments come
  // last, and no trace context was added.
  EXPECT_EQ(sh("cat /tmp/args"), "run --base-image /base.img --cli-iso /cli.iso --extra\n");
}

TEST_F(ProgramsTest, StorewellIsReadyAtItsLineOrItsMountsItsFailuresEndTheEngineAndItsWaitHoldsNoThread) {
  struct Case {
    std::string name, script;
    bool mounts;  // the bind-mount path exists
    std::string want, wantGroup;
    errordef::RecoveryPtr wantRecovery;
  };
  // Each storewell runs until /tmp/stop exists, then exits with the status given.
  std::vector<Case> cases = {
      {"ready, then exits with an error", "echo 'waiting for signal'; STATUS=1", false, "",
       "running storewell in \"norvak-desktop\": WSL engine terminated abruptly", recovery::WslAbruptStop},
      {"mounts in place", "STATUS=0", true, "", "", nullptr},
      {"never ready", "STATUS=0", false, "waiting for storewell to be ready: storewell failed to start",
       "waiting for storewell to be ready: storewell failed to start", recovery::WslDataDistroKeepAliveFailedToStart},
      {"drive missing", "echo 'ERROR_PATH_NOT_FOUND'; STATUS=0", false, "", "WSL data distro drive is missing",
       recovery::WslDriveMissing},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    script("/etc/storewell-script", tc.script + "; while [ ! -e /tmp/stop ]; do sleep 0.05; done; exit $STATUS");
    // All cases share one distribution, so the stop file of the case before would make this
    // storewell exit at once.
    sh("rm -f /tmp/stop");
    base::ErrGroup group(kBg);
    std::vector<std::string> asked;
    // Five ticks of 200 ms pass in about a second, far below the 60 second limit. "never ready"
    // therefore runs out of attempts and gets the "waiting for storewell to be ready" wrapping,
    // which the overall timeout does not add.
    base::Error err = keepalive(group.context(), wsl, kDistro, group, std::chrono::seconds(60),
                                [&](const std::string& p) {
                                  asked.push_back(p);
                                  return tc.mounts;
                                },
                                std::chrono::milliseconds(200));
    // "drive missing" wants no error here: the error line ends the group's context, which the
    // readiness task treats as a normal end. The failure shows only in group.Wait().
    EXPECT_EQ(err ? err.Message() : "", tc.want);
    if (tc.mounts) {
      // One entry exactly, since the first tick finds the path and the readiness task returns
      // before a second tick.
      EXPECT_EQ(asked, std::vector<std::string>{R"(\\wsl$\norvak-desktop\mnt\wsl\norvak-desktop)"});
    }
    // While storewell runs, its wait and its error watch are the loop's: once the readiness
    // task has ended, the group holds no thread.
    auto held = [] { return testmain::ThreadsNamed({"errgroup", "wsl command exit"}); };
    // Polled, because the readiness task hands over its outcome before its thread has ended.
    EXPECT_TRUE(testmain::WaitUntil([&] { return held().empty(); })) << base::Join(held(), ", ");
    // Storewell now exits with its STATUS. A 1 while the context still lives becomes the abrupt
    // termination error, and a 0 ends the group without one.
    sh("touch /tmp/stop");
    base::Error gerr = group.Wait();
    EXPECT_EQ(gerr ? gerr.Message() : "", tc.wantGroup);
    // The recovery has to be found through the wrapping added on the way, and is compared by
    // pointer with the catalogue's entry.
    errordef::DesktopError found = errordef::FindRecovery(gerr);
    EXPECT_EQ(found ? found->Recovery() : nullptr, tc.wantRecovery);
  }
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wslprovisioner::bootstrap
