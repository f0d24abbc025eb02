#include <unistd.h>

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

}  // namespace
}  // namespace norvak::osmason::kindling
