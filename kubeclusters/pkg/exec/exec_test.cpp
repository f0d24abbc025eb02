/*
 * Runs real shell commands to check LocalCmd, the output helpers and the errors they return, and
 * feeds fixed texts to the quoting and splitting functions. The commands need sh and common tools
 * such as cat, seq and tr on the machine.
 */
#include "kubeclusters/pkg/exec/exec.h"

#include <gtest/gtest.h>

#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::exec {
namespace {

TEST(LocalCmd, AFailedRunKeepsBothStreamsAndTheCommandLine) {
  auto cmd = Command("sh", {"-c", "printf a; printf b >&2; exit 1"});
  Error err = cmd->Run();
  ASSERT_TRUE(err);
  const RunError* r = RunErrorForError(err);
  ASSERT_NE(r, nullptr);
  // No writers were set, so both streams shared one pipe into the kept output.
  EXPECT_EQ(r->Output.size(), 2u);
  EXPECT_NE(r->Output.find('a'), std::string::npos);
  EXPECT_NE(r->Output.find('b'), std::string::npos);
  // Only the third argument is quoted, because it holds blanks and semicolons.
  EXPECT_EQ(err.Message(), "command \"sh -c 'printf a; printf b >&2; exit 1'\" failed with error: exit status 1");
  EXPECT_NE(errors::StackTrace(err), nullptr);
}

TEST(LocalCmd, StreamsGoToTheCallersWritersAndStdinIsFed) {
  Buffer out, errb;
  StringReader in("hello\n");
  auto cmd = Command("sh", {"-c", "cat; echo e >&2"});
  cmd->SetStdin(&in).SetStdout(&out).SetStderr(&errb);
  ASSERT_FALSE(cmd->Run());
  EXPECT_EQ(out.String(), "hello\n");
  EXPECT_EQ(errb.String(), "e\n");
  // SetEnv replaces the environment, so HOME is unset in the child and the shell prints the
  // fallback "none".
  auto env = Command("sh", {"-c", "echo $ONLY; echo ${HOME:-none}"});
  env->SetEnv({"ONLY=x"});
  auto [lines, err] = OutputLines(*env);
  ASSERT_FALSE(err);
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "none"}));
}

TEST(PrettyCommand, QuotesForAShell) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"inspect", "", "my file"}, "norvak inspect '' 'my file'"},
      {{"it's"}, "norvak 'it'\"'\"'s'"},
      {{"a@b%c+d=e:f,g./h-_"}, "norvak a@b%c+d=e:f,g./h-_"},
      {{"$HOME", "a*"}, "norvak '$HOME' 'a*'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrettyCommand("norvak", c.args), c.want);
}

TEST(OutputLines, SplitsLinesAndALineOverTheLimitIsAnError) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    auto [lines, err] = SplitLines(c.text);
    EXPECT_FALSE(err);
    EXPECT_EQ(lines, c.want) << c.text;
  }
  // One byte over the limit fails; the line before it is kept and "last" is not reached.
  auto [lines, err] = SplitLines("first\n" + std::string(kMaxLineBytes + 1, 'x') + "\nlast\n");
  EXPECT_TRUE(err) << "a list cut short at a long line must not look whole";
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  // Exactly the limit is still allowed, even without a line feed at the end.
  auto [ok, okErr] = SplitLines(std::string(kMaxLineBytes, 'x'));
  EXPECT_FALSE(okErr);
  EXPECT_EQ(ok.size(), 1u);
  // The shell itself succeeds, as echo comes last, so the error can only come from splitting:
  // 70000 bytes are more than the limit of 65536.
  auto cmd = Command("sh", {"-c", "head -c 70000 /dev/zero | tr '\\0' x; echo"});
  auto [got, runErr] = OutputLines(*cmd);
  EXPECT_TRUE(runErr);
}

TEST(CombinedOutputLines, TakesBothStreams) {
  auto cmd = Command("sh", {"-c", "echo out; echo err >&2"});
  auto [lines, err] = CombinedOutputLines(*cmd);
  ASSERT_FALSE(err);
  // Only the count is checked, not the order.
  EXPECT_EQ(lines.size(), 2u);
}

TEST(RunErrorForError, FindsTheRunErrorThroughWrapsOnly) {
  Error err = Command("false")->Run();
  Error wrapped = errors::Wrap(errors::Wrap(err, "one"), "two");
  EXPECT_NE(RunErrorForError(wrapped), nullptr);
  // Neither a chain without a RunError nor an empty error gives a match.
  EXPECT_EQ(RunErrorForError(errors::New("plain")), nullptr);
  EXPECT_EQ(RunErrorForError(Error()), nullptr);
}

TEST(RunWithStdoutReader, TheReadersErrorAloneWhenTheCommandSucceeds) {
  // Prints 108894 bytes, more than a Linux pipe holds by default, so the command would hang here
  // if its output were not drained after the reader gave up.
  auto cmd = Command("sh", {"-c", "seq 1 20000"});
  // The reader returns without reading. The failed writes that follow inside Run must not add a
  // second error to the message.
  Error err = RunWithStdoutReader(*cmd, [](Reader&) { return errors::New("reader failed"); });
  EXPECT_EQ(err.Message(), "reader failed");
  std::vector<std::string> seen;
  auto ok = Command("sh", {"-c", "echo one; echo two"});
  ASSERT_FALSE(RunWithStdoutReader(*ok, [&](Reader& r) {
    return ScanLines(r, [&](std::string_view l) {
      seen.emplace_back(l);
      return true;
    });
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::exec
