/*
 * Checks the three public paths of the built-in tools: what is listed for a configuration, what a
 * call by name returns, and which calls wait for the user. The listing test counts entries of the
 * real catalogue, so adding or removing a tool there means changing the numbers here. The dispatch
 * test runs real commands in a temporary folder and fetches from a local server, and so needs git
 * and a shell on the machine. The last two tests are tables with one row per call.
 */
#include "askmate/builtin/builtin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::askmate::builtin {
namespace {

using mcp::Any;
const auto kCtx = base::Context::Background();

// Used for membership only; the sizes are checked on the vectors, because a set would hide a tool
// listed twice.
std::set<std::string> names(const std::vector<mcp::Tool>& tools) {
  std::set<std::string> out;
  for (const auto& t : tools) out.insert(t.Name);
  return out;
}

TEST(ToolboxesTest, FeaturesAndPlatform) {
  auto none = Tools(kCtx, {});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  // The engine's toolbox alone, without the four model tools this platform does not offer.
  EXPECT_EQ(none->size(), 15u);
  // A model tool is absent and an ordinary one present, so the count cannot be right by leaving
  // out the wrong entries.
  EXPECT_EQ(names(*none).count("run_model"), 0u);
  EXPECT_EQ(names(*none).count("run_container"), 1u);

  config::Config cfg;
  // Covers the special cases together: "norvak" switched off, "kubernetes" given twice with
  // opposite values, and "lookward" not mentioned.
  cfg.Features = {{"norvak", false}, {"developer", true}, {"kubernetes", false}, {"kubernetes", true}};
  auto boxes = LoadToolboxes(kCtx, cfg);
  ASSERT_TRUE(boxes.ok());
  ASSERT_EQ(boxes->size(), 4u);
  EXPECT_TRUE(boxes->at("norvak").Enabled);       // always on
  EXPECT_TRUE(boxes->at("developer").Enabled);
  EXPECT_FALSE(boxes->at("kubernetes").Enabled);  // the first feature of a name decides
  EXPECT_FALSE(boxes->at("lookward").Enabled);    // none: off, but listed with its tools
  EXPECT_EQ(boxes->at("kubernetes").Tools.size(), 10u);
  EXPECT_EQ(boxes->at("lookward").Tools.size(), 2u);

  auto tools = Tools(kCtx, cfg);
  ASSERT_TRUE(tools.ok());
  // The engine's 15 tools and the 5 of developer; kubernetes and lookward are off and add none.
  EXPECT_EQ(tools->size(), 20u);
  for (const auto& t : *tools) {
    if (t.Name == "run_command") {
      // The placeholder stands just before the closing full stop of this description, so the
      // replaced text must be its end.
      EXPECT_TRUE(t.Description.ends_with("OS in use: " + FormatOSInfoForTool(kCtx) + ".")) << t.Description;
    } else {
      // No other description may still hold an opening of a placeholder, which the assistant would
      // read as it is.
      EXPECT_EQ(t.Description.find("{{"), std::string::npos) << t.Name;
    }
    EXPECT_EQ(t.InputSchema.Type, "object") << t.Name;
  }
  EXPECT_TRUE(FormatOSInfoForTool(kCtx).starts_with("linux "));
}

// Each general tool through the dispatch, once succeeding and once failing.
TEST(RunToolTest, GeneralToolsThroughTheDispatch) {
  platform::testing::TempDir root;
  platform::testing::ScopedEnv env;
  env.Set("SHELL", "/bin/sh");
  std::ofstream(root.Join("a.txt")) << "alpha";
  // The root path answers with a page and every other path with status 500, which gives fetch one
  // success and one failure without leaving the machine.
  auto web = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& req) {
    return req.Target == "/" ? httpclient::httptest::Reply{200, {}, "page"} : httpclient::httptest::Reply{500, {}, ""};
  });
  ASSERT_TRUE(web.ok());
  struct Case {
    std::string tool;
    Arguments args;
    bool isError;
    std::string start;
  };
  // The rows share one folder and run in order: git init makes the repository in which the git log
  // after it fails for want of a commit. The quiet init prints nothing, so its row also checks the
  // text that stands in for empty output.
  const std::vector<Case> cases = {
      {"fetch", {{"url", (*web)->URL() + "/"}}, false, "page"},
      {"fetch", {{"url", (*web)->URL() + "/broken"}}, true, "request failed with status code: 500"},
      {"run_command", {{"command", "cat a.txt"}}, false, "alpha"},
      {"run_command", {{"command", "cat missing.txt"}}, true, "command execution failed: exit status 1\nOutput: cat: "},
      {"get_command_help", {{"command", "git"}}, false, "Help information for 'git':"},
      {"get_command_help", {}, true, "missing argument: command"},
      {"filesystem", {{"operation", "read"}, {"path", "a.txt"}}, false, "alpha"},
      {"filesystem", {{"operation", "read"}, {"path", "../a.txt"}}, true, "path is outside the working directory: ../a.txt"},
      {"git", {{"args", Any::array({"init", "-q"})}}, false, "There was no output from the tool call"},
      {"git", {{"args", Any::array({"log"})}}, true, "fatal: "},
  };
  for (const auto& c : cases) {
    auto r = RunTool(kCtx, c.tool, c.args, root.path());
    ASSERT_TRUE(r.has_value()) << c.tool;
    const std::string text = r->Content.at(0).at("text");
    EXPECT_EQ(r->IsError, c.isError) << c.tool << ": " << text;
    // Only the start is compared, as the rest depends on the system, such as the wording of cat's
    // error.
    EXPECT_TRUE(text.starts_with(c.start)) << c.tool << ": " << text;
  }
  // An unknown name gives no result at all, which differs from a result marked as an error.
  EXPECT_FALSE(RunTool(kCtx, "no_such_tool", {}, root.path()).has_value());
}

TEST(AsksFirstTest, Marks) {
  struct Case {
    std::string tool;
    Arguments args;
    bool want;
  };
  // Empty arguments show that the name alone decides for every tool but fetch. The fetch rows use
  // literal addresses, so no name has to be looked up: the loopback and link-local ones ask, the
  // public one does not.
  const std::vector<Case> cases = {
      {"run_command", {}, true},       {"filesystem", {}, true},       {"git", {}, true},
      {"get_command_help", {}, true},  {"remove_containers", {}, true}, {"remove_service", {}, true},
      {"run_container", {}, true},     {"build_image", {}, true},      {"push_image", {}, true},
      {"create_deployment", {}, true}, {"expose_deployment", {}, true}, {"list_containers", {}, false},
      {"pull_image", {}, false},       {"list_pods", {}, false},
      {"fetch", {{"url", "http://127.0.0.1:2375/containers/json"}}, true},
      {"fetch", {{"url", "http://169.254.169.254/"}}, true},
      {"fetch", {{"url", "https://93.184.216.34/"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AsksFirst(c.tool, c.args), c.want) << c.tool;
}

}  // namespace
}  // namespace norvak::askmate::builtin
