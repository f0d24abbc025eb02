#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/env_testing.h"

namespace norvak::osmason::kindling {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  std::string out, err;
  int code;
};

Outcome Kindling(const std::string& program, std::vector<std::string> args) {
  base::Command cmd(program, std::move(args));
  cmd.Env = {"PATH=/usr/bin:/bin"};
  std::string out, err;
  cmd.Stdout = base::Stdio::Capture(&out);
  cmd.Stderr = base::Stdio::Capture(&err);
  cmd.Run().IgnoreError();
  return {out, err, cmd.ExitCode()};
}

TEST(CommandLineTest, CommandsAndTheirFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {{"version"}, 0, "post-4.31\n", ""},
           {{"version", "--help"},
            0,
            "the command is depecated in favor of /etc/kindling_versionsion\n\nUsage:\n  kindling version\n\nFlags:\n"
            "  -h, --help   help for version\n",
            ""},
           {{"version", "extra"}, 1, "", "Error: unknown command \"extra\" for \"kindling version\"\n"},
           {{"run", "--base-image"}, 1, "", "Error: flag needs an argument: --base-image\n"},
           {{"run", "--data"}, 1, "", "Error: unknown flag: --data\n"},
           // Refused before anything is done: no mount, no pid file.
           {{"run", "--base-image=/c/x.img"}, 1, "", "Error: missing WSL_DISTRO_NAME\n"},
       }) {
    Outcome o = Kindling(NORVAK_KINDLING_PATH, c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    if (c.code == 0) continue;
    EXPECT_THAT(o.err, HasSubstr(c.err)) << c.args[0];
    EXPECT_THAT(o.err, HasSubstr("][F] ")) << c.args[0];  // the line corehost treats as an error
  }
}

TEST(CommandLineTest, StartedAsTheEnginesCommandLineToolItOnlyExplains) {
  platform::testing::TempDir dir;
  const std::string link = dir.Join("norvak");
  std::filesystem::create_symlink(NORVAK_KINDLING_PATH, link);
  Outcome o = Kindling(link, {"run"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::StartsWith("\nIt looks like you have tried to invoke the norvak CLI from the "
                                           "norvak-desktop WSL2 distribution. This is not supported.\n\n"));
  EXPECT_THAT(o.err, ::testing::EndsWith("\n\n"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("][F] ")));
}

// The second stage as unshare runs it: in new mount and PID namespaces it pivots into the VM
// root and becomes that root's init, process 1, in the network namespace of descriptor 3. The
// VM root is a folder of the test bound at the fixed place inside a mount namespace of its own.
TEST(JumpTest, PivotsIntoTheVMRootAndExecutesInitAsProcessOne) {
  platform::testing::TempDir dir;
  const std::string root = dir.Join("root");
  std::filesystem::create_directories(root + "/parent-distro");
  std::filesystem::create_directories(root + "/bin");
  auto busybox = base::LookPath("busybox");
  ASSERT_TRUE(busybox.ok());
  std::filesystem::copy_file(*busybox, root + "/bin/busybox");
  {
    std::ofstream init(root + "/init");
    init << "#!/bin/busybox sh\n"
            "echo \"init ran as pid $$ with $(/bin/busybox ls /parent-distro | /bin/busybox wc -l) old entries\"\n";
  }
  std::filesystem::permissions(root + "/init", std::filesystem::perms::owner_all);
  // The fixed mount point exists on the host only while this test runs (and only if missing).
  const std::string at = "/tmp/norvak-desktop-root";
  std::error_code ec;
  const bool made = std::filesystem::create_directory(at, ec);
  int netns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  base::Command jump("unshare", {"-m", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$0\" /tmp/norvak-desktop-root && exec unshare -mpf "
                                 "--propagation=unchanged --kill-child \"$1\" jump",
                                 root, NORVAK_KINDLING_PATH});
  jump.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  jump.ExtraFiles = {netns};
  auto [out, err] = jump.CombinedOutput();
  close(netns);
  if (made) std::filesystem::remove(at, ec);
  EXPECT_FALSE(err) << out;
  EXPECT_THAT(out, HasSubstr("switching to target netns"));
  EXPECT_THAT(out, HasSubstr("execing /init"));
  // The distribution's old root is below the new one, not gone.
  EXPECT_THAT(out, ::testing::MatchesRegex("(.|\n)*init ran as pid 1 with [1-9][0-9]* old entries\n"));
}

}  // namespace
}  // namespace norvak::osmason::kindling
