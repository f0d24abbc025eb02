/*
 * Runs real programs, mostly small sh scripts, and checks the returned text byte for byte. The
 * cases cover a successful run, a failure as each of the public functions words it, a program that
 * cannot be found and one cut short by its context.
 */
#include "worktable/pkg/shellout/shellout.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace norvak::worktable::shellout {
namespace {

base::Context bg() { return base::Context::Background(); }

TEST(ShelloutTest, ReturnsTheOutputOfAProgramRunInItsFolder) {
  // The script also writes to standard error, which must not show up in the result of a successful
  // run.
  auto out = ExecWithContextInDir(bg(), "/proc", "sh", {"-c", "pwd; echo err >&2"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "/proc\n");
  auto both = CombinedExecWithContextInDir(bg(), "", "sh", {"-c", "echo a; echo b >&2; echo c"});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, "a\nb\nc\n");
}

TEST(ShelloutTest, AFailureCarriesTheCommandLineAndWhatItPrinted) {
  // The same script goes through each function by pointer, so the expected texts differ only in
  // how standard error is treated.
  struct {
    base::Result<std::string> (*exec)(const base::Context&, const std::string&, const std::string&,
                                      const std::vector<std::string>&);
    const char* want;
  } cases[] = {
      {ExecWithContextInDir, "error while executing 'sh -c echo out; echo err >&2; exit 3' : exit status 3: out\n"
                             "-------------\nerr\n\n"},
      {ExecWithContextInDirStdout, "error while executing 'sh -c echo out; echo err >&2; exit 3' : exit status 3: out\n"},
      {CombinedExecWithContextInDir,
       "error while executing 'sh -c echo out; echo err >&2; exit 3' : exit status 3: out\nerr\n"},
  };
  for (const auto& c : cases) {
    auto out = c.exec(bg(), "", "sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
  }
  auto missing = ExecWithContextInDir(bg(), "", "no-such-program-here", {"x"});
  ASSERT_FALSE(missing);
  // Only the prefix is compared, as the cause after it is not fixed by this package.
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "error while executing 'no-such-program-here x' : "))
      << missing.error().Message();
}

TEST(ShelloutTest, TheContextEndsTheProgram) {
  // The limit of 100 ms is far below the 30 s sleep, so success would mean the context was
  // ignored.
  auto [ctx, cancel] = base::WithTimeout(bg(), std::chrono::milliseconds(100));
  auto out = ExecWithContextInDir(ctx, "", "sleep", {"30"});
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace norvak::worktable::shellout
