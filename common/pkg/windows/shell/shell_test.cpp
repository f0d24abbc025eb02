#include "common/pkg/windows/shell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "base/testmain/wait.h"
#include "standins/launchrecord/launchrecord.h"

namespace norvak::windows::shell {
namespace {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("shell-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("NORVAK_ELEVATE", NORVAK_ELEVATE_PATH, 1);
    setenv("NORVAK_STANDIN_RECORDS", dir.c_str(), 1);
    unsetenv("NORVAK_ELEVATE_CONSENT");
    // Writes its arguments one per line into $1, then waits for $1.go when asked to.
    script = dir / "program";
    std::ofstream(script) << "#!/bin/sh\nout=$1\nshift\nfor a in \"$@\"; do echo \"$a\" >> \"$out\"; done\n"
                             "if [ \"$1\" = hold ]; then while [ ! -e \"$out.go\" ]; do sleep 0.02; done; fi\n"
                             "touch \"$out.done\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  void TearDown() override {
    unsetenv("NORVAK_ELEVATE_CONSENT");
    unsetenv("NORVAK_STANDIN_RECORDS");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void awaitFile(const fs::path& p) {
    EXPECT_TRUE(testmain::WaitUntil([&] { return fs::exists(p); })) << p;
  }

  fs::path dir, script;
  Shell runas{"runas"};
};

TEST_F(ShellTest, ElevatedProgramGetsItsArgumentsSplitAtBlanksAndIsRecorded) {
  std::string out = dir / "args";
  ASSERT_FALSE(runas.Execute(script, true, {out, "start-service", "two words"}));
  // Waiting returned only after the program ended.
  EXPECT_TRUE(fs::exists(out + ".done"));
  EXPECT_EQ(read(out), "start-service\ntwo\nwords\n");
  auto launches = standins::launchrecord::Read(dir / "elevate.jsonl");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].Argv.back(), "words");
  EXPECT_EQ(launches[0].Argv[launches[0].Argv.size() - 5], script.string());
}

TEST_F(ShellTest, WithoutWaitingReturnsWhileTheProgramRuns) {
  std::string out = dir / "held";
  ASSERT_FALSE(runas.Execute(script, false, {out, "hold"}));
  awaitFile(out);
  EXPECT_FALSE(fs::exists(out + ".done"));
  std::ofstream(out + ".go") << "";
  awaitFile(out + ".done");
}

TEST_F(ShellTest, FailuresAreTheFixedErrorValues) {
  struct Case {
    const char* name;
    std::string verb;
    bool deny;
    std::string program;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"refused elevation", "runas", true, script, ErrAccessDenied},
      {"missing program, elevated", "runas", false, (dir / "absent").string(), ErrFileNotFound},
      {"missing program, default verb", "", false, (dir / "absent").string(), ErrFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.deny) setenv("NORVAK_ELEVATE_CONSENT", "deny", 1);
    else unsetenv("NORVAK_ELEVATE_CONSENT");
    std::string out = dir / "never";
    for (bool wait : {true, false}) {
      base::Error err = Shell{c.verb}.Execute(c.program, wait, {out});
      EXPECT_TRUE(err == c.want) << err.Message();
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(ShellErrors, InstanceValues) {
  EXPECT_FALSE(ErrorOfInstance(0));
  EXPECT_FALSE(ErrorOfInstance(33));
  EXPECT_TRUE(ErrorOfInstance(5) == ErrAccessDenied);
  EXPECT_EQ(ErrorOfInstance(4).Message(), "an unknown error occurred with error code 4");
  EXPECT_EQ(ErrorOfInstance(31).Message(),
            "there is no application associated with the given file name extension. This error will also be "
            "returned if you attempt to print a file that is not printable");
}

}  // namespace
}  // namespace norvak::windows::shell
