/*
 * Pins the exact texts, exit codes and argument lists that the plug-in runner and its shared root
 * produce, so a change of layout shows up as a failed comparison. Most of the checks call a
 * function directly or build a small command tree by hand and compare whole strings. The last test
 * opens a real Unix socket in a temporary directory and plays the command-line interface's side of
 * the connection. Tests that depend on environment variables set their own values first.
 */
#include "cli/plugins/plugin/plugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::cli::plugins::plugin {
namespace {
namespace cmdline = base::cmdline;

TEST(MetadataTest, FourKeysIndentedByFiveBlanks) {
  Metadata m;
  m.SchemaVersion = "0.1.0";
  m.Vendor = "A & B <x>";
  m.Version = "0.0";
  m.ShortDescription = "short";
  EXPECT_EQ(MarshalMetadata(m),
            "{\n     \"SchemaVersion\": \"0.1.0\",\n     \"Vendor\": \"A & B <x>\",\n     \"Version\": \"0.0\",\n"
            "     \"ShortDescription\": \"short\"\n}\n");
}

// A status error carrying 0 still exits with 1, so a failure can't pass for success. The status is
// also found through wrapping: 125 survives the outer message. The last two lines fix the order of
// the texts, the status before the cause.
TEST(ExitCodeTest, StatusErrors) {
  EXPECT_EQ(ExitCode({}), 0);
  EXPECT_EQ(ExitCode(base::Error::New("x")), 1);
  EXPECT_EQ(ExitCode(NewStatusError({}, "", 0)), 1);
  EXPECT_EQ(ExitCode(NewStatusError({}, "", 3)), 3);
  EXPECT_EQ(ExitCode(base::Wrap(NewStatusError({}, "inner", 125), "outer")), 125);
  EXPECT_EQ(NewStatusError(base::Error::New("cause"), "", 2).Message(), "cause");
  EXPECT_EQ(NewStatusError(base::Error::New("cause"), "status", 2).Message(), "status");
}

// What stands before the plug-in name is kept and the rest is dropped: from --context x translume
// convert, the first two words go in front of system dial-stdio. With the variable empty, the
// program falls back to norvak.
TEST(DialStdioTest, GlobalOptionsBeforeThePluginName) {
  struct Case {
    std::string name, program;
    std::vector<std::string> args;
    std::string wantProgram;
    std::vector<std::string> want;
  } cases[] = {
      {"plug-in start", "/opt/cli", {"--context", "x", "translume", "convert"}, "/opt/cli",
       {"--context", "x", "system", "dial-stdio"}},
      {"standalone start", "", {"translume", "convert"}, "norvak", {"system", "dial-stdio"}},
  };
  for (const Case& c : cases) {
    platform::testing::ScopedEnv env;
    env.Set("NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND", c.program);
    auto [program, args] = dialStdioCommand(c.args, "translume");
    EXPECT_EQ(program, c.wantProgram) << c.name;
    EXPECT_EQ(args, c.want) << c.name;
  }
}

TEST(UsageTest, LayoutRules) {
  cmdline::Command root;
  root.Use = "prog";
  setupCommonRootCommand(root);
  auto group = std::make_unique<cmdline::Command>();
  group->Use = "ab";
  group->Short = "A group";
  auto leaf = std::make_unique<cmdline::Command>();
  leaf->Use = "go";
  leaf->Short = "Go on";
  leaf->RunE = [](cmdline::Command&, const std::vector<std::string>&) { return base::Error(); };
  cmdline::Command& g = root.AddCommand(std::move(group));
  cmdline::Command& l = g.AddCommand(std::move(leaf));
  VisitAll(root, [](cmdline::Command& c) { c.DisableFlagsInUseLine = true; });
  // No visible flags: no [OPTIONS]; the name padding is at least 11.
  EXPECT_EQ(usageText(g), "Usage:  prog ab COMMAND\n\nA group\n\nCommands:\n  go          Go on\n\n"
                          "Run 'prog ab COMMAND --help' for more information on a command.\n");
  EXPECT_EQ(plugin::NoArgs(l, {"x"}).Message(),
            "prog: 'prog ab go' accepts no arguments\n\nUsage:  prog ab go\n\nRun 'prog ab go --help' for more information");
  // g has a child, so NoArgs takes the extra word for an unknown subcommand instead of a surplus
  // argument.
  EXPECT_EQ(plugin::NoArgs(g, {"x"}).Message(),
            "prog: unknown command: prog ab x\n\nUsage:  prog ab\n\nRun 'prog ab --help' for more information");
  EXPECT_EQ(plugin::ExactArgs(1)(l, {"a", "b"}).Message(),
            "prog: 'prog ab go' requires 1 argument\n\nUsage:  prog ab go\n\nRun 'prog ab go --help' for more information");
  EXPECT_NE(plugin::ExactArgs(2)(l, {}).Message().find("requires 2 arguments"), std::string::npos);
  auto flagErr = FlagErrorFunc(l, base::Error::New("unknown flag: --x"));
  EXPECT_EQ(ExitCode(flagErr), 125);
  EXPECT_EQ(flagErr.Message(), "unknown flag: --x\n\nUsage:  prog ab go\n\nRun 'prog ab go --help' for more information");
}

TEST(UsageTest, LongFlagLinesWrap) {
  // The flag column is 22 wide, so the line has 22 + 30 + 1 + 30 = 83 characters. The first word
  // ends at 52 and the second would pass 60, so it moves down, indented by 22.
  const std::string line = "  -f, --file string   " + std::string(30, 'a') + " " + std::string(30, 'b') + "\n";
  EXPECT_EQ(wrapFlagUsages(line, 60),
            "  -f, --file string   " + std::string(30, 'a') + "\n" + std::string(22, ' ') + std::string(30, 'b') + "\n");
  // A flag without a shorthand starts further in; its usage column is the same.
  const std::string longOnly = "      --templates string   " + std::string(30, 'a') + " " + std::string(20, 'b') + "\n";
  EXPECT_EQ(wrapFlagUsages(longOnly, 60), "      --templates string   " + std::string(30, 'a') + "\n" +
                                              std::string(27, ' ') + std::string(20, 'b') + "\n");
}

TEST(ConnectAndWaitTest, TheCommandLineClosingThePluginSocketCancels) {
  std::string tmpl = "/tmp/norvak-plugsock-XXXXXX";
  const std::string dir = mkdtemp(tmpl.data());
  auto listener = platform::ListenUnix(dir + "/plugin.sock", 0600, nullptr);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CLI_PLUGIN_SOCKET", dir + "/plugin.sock");
  // Shared ownership lets the callback use the channel even if it runs after this function has
  // left, and the one slot takes the value before the test starts to receive.
  auto closed = std::make_shared<base::Channel<int>>(1);
  ConnectAndWait([closed] { closed->TrySend(1); });
  auto peer = (*listener)->AcceptSocket();
  ASSERT_TRUE(peer.ok());
  EXPECT_FALSE(closed->TryRecv()) << "the socket is still open";
  (*peer)->Close().IgnoreError();  // what the test is about
  // The time limit turns a callback that doesn't come into a failure instead of a hang.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(closed->Recv(ctx));
  cancel();
  // Failing to connect must not count as a close: the callback here fails the test if it runs.
  env.Set("NORVAK_CLI_PLUGIN_SOCKET", dir + "/absent.sock");
  ConnectAndWait([] { ADD_FAILURE() << "nothing to watch"; });
  (*listener)->Close().IgnoreError();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::cli::plugins::plugin
