/*
 * Runs a small two-level command tree and reads flags and arguments back through Flag and Arg from
 * the command that ran.
 */
#include "cli/plugins/hooks/hooks.h"

#include <gtest/gtest.h>

namespace norvak::cli::plugins::hooks {
namespace {

TEST(HookFuncs, ReadTheFlagsAndArgumentsOfTheCommandThatRan) {
  base::cmdline::Command root;
  root.Use = "norvak";
  std::string context;
  root.PersistentFlags().StringVar(&context, "context", "c", "default", "");
  auto run = std::make_unique<base::cmdline::Command>();
  run->Use = "run";
  bool detach = false;
  std::string name;
  run->Flags().BoolVar(&detach, "detach", "d", false, "");
  run->Flags().StringVar(&name, "name", "", "", "");
  base::cmdline::Command* ran = nullptr;
  run->RunE = [&](base::cmdline::Command& c, const std::vector<std::string>&) {
    // Only the address is kept; it stays valid because root owns the command until the test ends.
    ran = &c;
    return base::Error();
  };
  root.AddCommand(std::move(run));
  root.SetArgs({"run", "-d", "--context", "remote", "alpine", "echo"});
  ASSERT_FALSE(root.Execute());
  ASSERT_NE(ran, nullptr);

  // The flag context is declared on root, not on run, so finding it shows that inherited flags are
  // looked up too; name was never set and gives its empty default.
  struct Case {
    std::string flag;
    std::string want;
  } flags[] = {{"detach", "true"}, {"name", ""}, {"context", "remote"}};
  for (const Case& c : flags) {
    auto v = Flag(*ran, c.flag);
    ASSERT_TRUE(v.ok()) << c.flag;
    EXPECT_EQ(*v, c.want) << c.flag;
  }
  auto missing = Flag(*ran, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed to parse hook template");

  EXPECT_EQ(*Arg(*ran, 0), "alpine");
  EXPECT_EQ(*Arg(*ran, 1), "echo");
  // An index past the end and one below zero both give empty text, not an error.
  EXPECT_EQ(*Arg(*ran, 2), "");
  EXPECT_EQ(*Arg(*ran, -1), "");
}

}  // namespace
}  // namespace norvak::cli::plugins::hooks
