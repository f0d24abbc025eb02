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

// The root's flags hold for the sub-command named after them; after its name they are the
// sub-command's, and a forwarded command gets its words as they are.
TEST(CommandTree, RootFlagsBeforeASubCommandAreTheRoots) {
  {
    auto root = NewRootCommand();
    root->SetArgs({"--send-files=false", "--fake", "-C", "version", "version"});
    ::testing::internal::CaptureStdout();
    const base::Error err = root->Execute();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kVersion) + "\n");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(RunConfig().Context.SupportsMoreFiles);
    EXPECT_TRUE(RunConfig().ClientConfig.FakeData);
    EXPECT_EQ(RunConfig().ClientConfig.WorkingDir, "version");
  }
  {
    auto root = NewRootCommand();
    root->SetErr([](std::string_view) {});
    root->SetArgs({"version", "--fake"});
    EXPECT_EQ(root->Execute().Message(), "unknown flag: --fake");
    EXPECT_TRUE(RunConfig().Context.SupportsMoreFiles);
  }
  auto root = NewRootCommand();
  auto forwarded = root->Find({"--fake", "run", "--rm", "redis"});
  ASSERT_TRUE(forwarded.ok());
  EXPECT_EQ(forwarded->first->Name(), "run");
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
