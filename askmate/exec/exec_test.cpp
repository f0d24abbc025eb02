/*
 * Runs both outcomes for a suggested command for real: copying is checked through a file that
 * takes the clipboard's place, running through a shell whose output goes to a file. The questions
 * and answers are supplied by lambdas, so no terminal is needed.
 */
#include "askmate/exec/exec.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "platform/env_testing.h"

namespace norvak::askmate::exec {
namespace {

struct ExecFixture : ::testing::Test {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  void SetUp() override { env.Set("NORVAK_CLIPBOARD_FILE", dir.Join("clipboard")); }
};

TEST_F(ExecFixture, CopiesWithTheNotice) {
  testing::internal::CaptureStdout();
  ASSERT_FALSE(CopyToClipboard("norvak ps -a", [](const std::string& md) { return "<" + md + ">"; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "<The command **norvak ps -a** was copied to your clipboard! Run with *-s* or *--shell-out* to directly "
            "execute.>");
  EXPECT_EQ(*base::ReadFile(dir.Join("clipboard")), "norvak ps -a");
  // Without a render function the copy still happens, and replaces the earlier text whole.
  ASSERT_FALSE(RunOrCopy("second", false, nullptr, nullptr));
  EXPECT_EQ(*base::ReadFile(dir.Join("clipboard")), "second");
}

TEST_F(ExecFixture, ShellOutAsksAndRunsThroughTheUsersShell) {
  env.Set("SHELL", "/bin/sh");
  const std::string out = dir.Join("ran");
  // With no arguments after the -c text, the shell puts its own name in $0, so the file shows
  // which shell ran: "/bin/sh ok".
  const std::string command = "printf '%s' \"$0 ok\" > '" + out + "'";
  std::string asked;
  auto refuse = [&](const std::string& q) {
    asked = q;
    return std::string("no");
  };
  ASSERT_FALSE(RunOrCopy(command, true, nullptr, refuse));
  EXPECT_EQ(asked, "Run " + command + "?");
  // Neither file may exist after a refusal: the command did not run, and it was not copied
  // instead.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("clipboard")));
  ASSERT_FALSE(RunOrCopy(command, true, nullptr, [](const std::string&) { return std::string("yes"); }));
  EXPECT_EQ(*base::ReadFile(out), "/bin/sh ok");
  // The shell starts well here; its status 3 alone has to become the wrapped error.
  base::Error failed = RunOrCopy("exit 3", true, nullptr, [](const std::string&) { return std::string("yes"); });
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("running the suggested command"), std::string::npos);
}

TEST(ExecTest, NoClipboardNoNotice) {
  platform::testing::ScopedEnv env;
  // With these three variables unset the clipboard cannot be opened, which must give success and
  // no output.
  env.Unset("NORVAK_CLIPBOARD_FILE");
  env.Unset("NORVAK_FOLDERS_ROOT");
  env.Unset("HOME");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(CopyToClipboard("x", [](const std::string& md) { return md; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace norvak::askmate::exec
