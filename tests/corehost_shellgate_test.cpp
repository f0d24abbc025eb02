// The engine switch and shutdown tool run from a console against the running backend.
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

TEST_F(CorehostTest, ShellgateDrivesTheBackendAndLeavesAUsageRecord) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  struct Run {
    std::string out, err;
    int code;
  };
  // The tool with its arguments, or a program that runs it when the first word is not a flag.
  auto shellgate = [&](std::vector<std::string> args) {
    Run r;
    std::string program = NORVAK_SHELLGATE_PATH;
    if (!args.empty() && !args.front().starts_with("-")) {
      program = args.front();
      args.erase(args.begin());
    }
    base::Command c(program, std::move(args));
    c.Stdout = base::Stdio::Capture(&r.out);
    c.Stderr = base::Stdio::Capture(&r.err);
    c.Run().IgnoreError();  // the exit code is what counts
    r.code = c.ExitCode();
    return r;
  };
  // These settings choose a Linux engine: switching to it sends nothing.
  auto already = shellgate({"-SwitchLinuxEngine", "-Verbose"});
  EXPECT_EQ(already.code, 0) << already.err;
  EXPECT_TRUE(base::Contains(already.err, "The Linux engine is already active, no switch required.")) << already.err << already.out;
  // The backend took the usage record: a refusal would be logged beside it.
  EXPECT_TRUE(base::Contains(already.err, "Updating norvak cli usage: {Count:1 Flag:switch_linux_engine Status:success Verbose:true}"))
      << already.err;
  EXPECT_FALSE(base::Contains(already.err, "failed to update norvak cli usage")) << already.err;

  auto drives = shellgate({"-SharedDrives", "-Shutdown"});
  EXPECT_EQ(drives.code, 0) << drives.err;
  EXPECT_TRUE(drives.out.ends_with("\n")) << drives.out;
  EXPECT_EQ(drives.err, "");
  ping();  // -Shutdown after -SharedDrives does nothing

  auto bare = shellgate({});
  EXPECT_EQ(bare.code, 1);
  EXPECT_TRUE(base::Contains(bare.err, "List shared drives")) << bare.err;
  auto wrong = shellgate({"-shutdown"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_TRUE(base::Contains(wrong.err, "-shutdown")) << wrong.err;
  auto help = shellgate({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(base::Contains(help.err, "Switch to the Linux engine")) << help.err;

  // The tool's quit waits until no process of the application is left on the machine; it runs
  // where it sees none but its own (the corehosts of other tests would keep it waiting), and the
  // backend's own end is waited for here. The usage record names the first argument.
  auto quit = shellgate({"unshare", "--pid", "--fork", "--mount-proc", NORVAK_SHELLGATE_PATH, "-Verbose", "-Shutdown"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(base::Contains(quit.err, "Stopping norvak desktop.")) << quit.err;
  EXPECT_TRUE(base::Contains(quit.err, "Updating norvak cli usage: {Count:1 Flag:unknown Status:success Verbose:true}"))
      << quit.err;
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
  // Without a backend the settings cannot be read, which counts as the Linux engine being
  // current: no switch is asked for, and the usage record that cannot be sent changes nothing.
  auto down = shellgate({"-SwitchLinuxEngine"});
  EXPECT_EQ(down.code, 0) << down.err;
}

}  // namespace
}  // namespace norvak
