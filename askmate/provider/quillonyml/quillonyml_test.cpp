#include "askmate/provider/quillonyml/quillonyml.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env_testing.h"

namespace norvak::askmate::provider::quillonyml {
namespace {

const auto kCtx = base::Context::Background();

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command line's Compose "run" played by a script on the search path: it notes its
// arguments and what it is sent, and serves the test MCP server on its streams.
class DeclaredServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = bin_.Join("norvak");
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << state_.Join("argv") << "'\n"
                          << "tee -a '" << state_.Join("in") << "' | '" NORVAK_MCPSERVE "'\n";
    ::chmod(script.c_str(), 0755);
    env_.Set("PATH", bin_.path() + ":" + std::getenv("PATH"));
  }
  void declare(const std::string& yaml) { std::ofstream(root_.Join("quillon-mcp.yml")) << yaml; }
  ProviderPtr provider() {
    return New(root_.path(), false, [this](const std::string&) {
      asked_++;
      return approve_;
    }, state_.Join("quillon-mcp-approved"));
  }
  std::vector<std::string> argv() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(state_.Join("argv")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  platform::testing::TempDir root_, bin_, state_;
  platform::testing::ScopedEnv env_;
  int asked_ = 0;
  bool approve_ = true;
};

TEST_F(DeclaredServersTest, StartedListedCalledAndClosed) {
  declare("services:\n  plain:\n    image: a\n  kept:\n    image: b\n    x-mcp-autoremove: false\n"
          "  quoted:\n    image: c\n    x-mcp-autoremove: \"false\"\n");
  std::ofstream(root_.Join("notes.txt")) << "notes";
  auto p = provider();
  ASSERT_FALSE(p->Initialize(kCtx));
  EXPECT_EQ(asked_, 1);
  const std::string file = root_.Join("quillon-mcp.yml");
  EXPECT_EQ(argv(), (std::vector<std::string>{
                        "compose -f " + file + " run -i --pull missing --rm plain",
                        "compose -f " + file + " run -i --pull missing --rm quoted",
                        "compose -f " + file + " run -i --pull missing kept",
                    }));
  auto tools = p->Tools(kCtx);
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  EXPECT_EQ(tools->size(), 12u);  // four tools of each of the three servers

  auto echo = p->CallTool(kCtx, {"1", "echo", {}});
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ((*echo)->Content.at(0).at("text"), "Echo: ");
  // tee hands the request to the server before it appends it to the file, so the answer can
  // arrive before the file holds what was sent.
  const auto sent = [&] {
    return slurp(state_.Join("in")).find(R"("arguments":{"args":"..."})") != std::string::npos;
  };
  for (int i = 0; i < 500 && !sent(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sent());

  // A built-in tool runs through this provider though its toolbox is off; an unknown name fails.
  auto builtinRead = p->CallTool(kCtx, {"2", "filesystem", {{"operation", "read"}, {"path", "notes.txt"}}});
  ASSERT_TRUE(builtinRead.ok());
  EXPECT_EQ((*builtinRead)->Content.at(0).at("text"), "notes");
  EXPECT_EQ(p->CallTool(kCtx, {"3", "nope", {}}).error().Message(), "tool nope not found");
  EXPECT_FALSE(p->Close(kCtx));
}

TEST_F(DeclaredServersTest, AskedOncePerContent) {
  EXPECT_FALSE(provider()->Initialize(kCtx));  // no file: nothing to ask, nothing started
  EXPECT_EQ(asked_, 0);

  declare("services:\n  one:\n    image: a\n");
  approve_ = false;
  auto refused = provider();
  ASSERT_FALSE(refused->Initialize(kCtx));
  EXPECT_EQ(asked_, 1);
  EXPECT_TRUE(refused->Tools(kCtx)->empty());
  EXPECT_TRUE(argv().empty());  // declined: nothing ran

  approve_ = true;
  auto approved = provider();
  ASSERT_FALSE(approved->Initialize(kCtx));
  EXPECT_EQ(asked_, 2);
  EXPECT_FALSE(approved->Close(kCtx));
  auto again = provider();
  ASSERT_FALSE(again->Initialize(kCtx));
  EXPECT_EQ(asked_, 2);  // the same content is not asked about again
  EXPECT_FALSE(again->Close(kCtx));

  declare("services:\n  one:\n    image: changed\n");
  approve_ = false;
  ASSERT_FALSE(provider()->Initialize(kCtx));
  EXPECT_EQ(asked_, 3);  // a changed file is asked about anew

  const std::string saved = state_.Join("quillon-mcp-approved");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(saved), Digest("services:\n  one:\n    image: a\n") + "\n");
}

TEST(Approvals, TheFileSitsBesideTheHistoryInTheUsersProfile) {
  platform::testing::TempDir profile, home;
  platform::testing::ScopedEnv env;
  env.Set("USERPROFILE", profile.path());
  env.Set("HOME", home.path());
  env.Unset("NORVAK_AI_HISTORY_FILE");
  EXPECT_EQ(Approvals::DefaultPath(), profile.Join(".norvak/quillon/quillon-mcp-approved"));
  env.Set("NORVAK_AI_HISTORY_FILE", home.Join("elsewhere/history"));
  EXPECT_EQ(Approvals::DefaultPath(), home.Join("elsewhere/quillon-mcp-approved"));
}

TEST_F(DeclaredServersTest, BadFileFails) {
  declare("services: [1, 2]\n");
  auto err = provider()->Initialize(kCtx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), root_.Join("quillon-mcp.yml") + ": services must be a mapping");
}

}  // namespace
}  // namespace norvak::askmate::provider::quillonyml
