#include "askmate/commands/commands.h"

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::askmate::commands {
namespace {

using Any = base::json::Any;

TEST(CommandTree, ArgumentsNameAForwardedCommandOnlyAsSeparateWords) {
  auto root = NewRootCommand();
  auto forwarded = root->Find({"run", "redis", "--rm"});
  ASSERT_TRUE(forwarded.ok());
  EXPECT_EQ(forwarded->first->Name(), "run");
  EXPECT_EQ(forwarded->second, (std::vector<std::string>{"redis", "--rm"}));
  EXPECT_TRUE(forwarded->first->DisableFlagParsing) << forwarded->first->Short;
  auto question = root->Find({"run redis"});
  ASSERT_TRUE(question.ok());
  EXPECT_EQ(question->first, root.get());
  // The own version and feedback commands win over the forwarded ones of the same name.
  auto version = root->Find({"version"});
  ASSERT_TRUE(version.ok());
  EXPECT_FALSE(version->first->Hidden);
  size_t hidden = 0;
  for (const auto& c : root->Commands()) hidden += c->Hidden && c->DisableFlagParsing;
  EXPECT_EQ(hidden, kForwardedCommands.size());
}

// The engine's arguments are passed on unparsed, but the root's flags before the command's name
// are the root's, values included.
TEST(CommandTree, RootFlagsBeforeAForwardedCommandAreTheRoots) {
  auto root = NewRootCommand();
  auto& flags = root->AllFlags();
  EXPECT_EQ(rootFlagCount({"askmate", "--fake", "run", "--rm", "redis"}, "run", flags), 1u);
  EXPECT_EQ(rootFlagCount({"askmate", "-C", "run", "--debug", "run", "x"}, "run", flags), 3u);
  EXPECT_EQ(rootFlagCount({"--context", "x", "askmate", "--server=run", "run"}, "run", flags), 1u);
  EXPECT_EQ(rootFlagCount({"askmate", "run", "-C", "dir"}, "run", flags), 0u);
}

TEST(CommandTree, ShellOutExistsUnlessTheBuildIsForWindows) {
  platform::testing::ScopedEnv env;
  env.Unset("GOOS");
  EXPECT_NE(NewRootCommand()->Flags().Lookup("shell-out"), nullptr);
  env.Set("GOOS", "windows");
  EXPECT_EQ(NewRootCommand()->Flags().Lookup("shell-out"), nullptr);
}

TEST(CommandArguments, FileItemsAndQuestions) {
  auto m = toMap({"!mode=fast", "app.py=true", "ignored", "a=b=c", "app.py=false"});
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["!mode"], "fast");
  EXPECT_EQ(m["a"], "b=c");
  EXPECT_EQ(m["app.py"], false);
  types::Message msg;
  msg.AddFiles(m);
  EXPECT_EQ(Any::parse(base::json::Marshal(msg.CopilotReferences).value()),
            Any::parse(R"([{"data":{"mode":"fast","files":{"a":"b=c","app.py":false}}}])"));
  EXPECT_EQ(readQuestion({"how", "do", "I"}).value(), "how do I");
  EXPECT_EQ(readQuestion({}).value(), "");
}

TEST(CommandArguments, AMissingWorkingDirectoryFailsBeforeAnythingIsSent) {
  platform::testing::TempDir dir;
  common::QuillonConfig cfg;
  cfg.ClientConfig.WorkingDir = dir.Join("nope");
  EXPECT_TRUE(resolveWorkingDir(cfg));
  cfg.ClientConfig.WorkingDir = dir.path() + "/./";
  ASSERT_FALSE(resolveWorkingDir(cfg));
  EXPECT_EQ(cfg.ClientConfig.WorkingDir, dir.path());
}

}  // namespace
}  // namespace norvak::askmate::commands
