// The assistant's plug-in as the desktop UI runs it in the product: its path from corehost's
// constants, the assistant service (a stand-in whose authority the user trusts) reached through
// corehost's local HTTP proxy, and a project's declared MCP servers on the VM's engine.
#include <algorithm>
#include <sstream>

#include "askmate/provider/quillonyml/shellservers_testing.h"
#include "base/json_any.h"
#include "standins/assistant/assistant.h"
#include "tests/product_test.h"

namespace norvak::producttest {

namespace assistant = standins::assistant;
using Any = base::json::Any;

// Sets only the enabled field of the AskQuillonDesktop flag as the backend reported it and posts
// the entry back, so its other fields keep their values. A failed ASSERT leaves just this method;
// the caller has to check HasFatalFailure before going on.
void ProductE2ETest::switchAssistantOn() {
  const std::string features = backend("/features");
  ASSERT_TRUE(features.ends_with("\n200")) << features;
  Any ask = Any::parse(bodyOf(features), nullptr, false)["AskQuillonDesktop"];
  ask["enabled"] = true;
  const std::string changed = backend("/features", Any{{"AskQuillonDesktop", ask}}.dump());
  ASSERT_TRUE(changed.ends_with("\n200")) << changed;
}

// Runs the plug-in's proxy command once to its end and returns the payloads of its "data: " lines
// in the order written. The answers are fixed before the start, so they can't depend on what the
// plug-in says. Each call rewrites the same input file, so two calls must not overlap.
std::vector<std::string> ProductE2ETest::askmateProxy(const std::vector<std::string>& env, const std::string& folder,
                                                      const std::string& question, const std::string& answers) {
  const std::string input = dir_ + "/askmate-proxy.in";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // open below. Empty answers give the plug-in end of file at its first read.
  std::ofstream(input) << answers;
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  // ASSERT needs a void function, so this one can only EXPECT and carry on.
  EXPECT_GE(in, 0);
  // Bounded, so that an answer that never ends fails the test with what was said so far.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(4));
  base::Command proxy(ctx, askmatePlugin(), {"proxy", "--origin", "desktop", "--action", "AskQuillon", "-C", folder, question});
  proxy.Env = env;
  proxy.Stdin = base::Stdio::Fd(in);
  std::string out, err;
  proxy.Stdout = base::Stdio::Capture(&out);
  // Kept apart from out, so that diagnostics can't land inside a data line.
  proxy.Stderr = base::Stdio::Capture(&err);
  base::Error failed = proxy.Run();
  cancel();
  ::close(in);
  EXPECT_FALSE(failed) << failed.Message() << "\n" << out << err;
  std::vector<std::string> lines;
  std::istringstream read(out);
  for (std::string l; std::getline(read, l);) {
    // Six is the length of "data: "; blank lines and lines without the prefix are dropped.
    if (l.starts_with("data: ")) lines.push_back(l.substr(6));
  }
  return lines;
}

void ProductE2ETest::askmateConversation(const std::vector<std::string>& env, assistant::Server& service) {
  const std::string project = drives() + "/c/Users/me/app";
  fs::create_directories(project);
  std::ofstream(project + "/Norvakfile") << "FROM busybox\n";
  // Two scripted replies serve one question: the first opens thread t-1 and asks for the
  // Norvakfile, the second answers in two pieces.
  service.Script({{.ThreadID = "t-1", .Lines = {assistant::Status("Thinking..."), assistant::Fetch({"Norvakfile"})}},
                  {.QuestionAnswerID = "qa-1", .Lines = {assistant::Text("Use "), assistant::Text("a smaller image.")}}});
  EXPECT_EQ(askmateProxy(env, project, "why is my image big?", ""),
            (std::vector<std::string>{R"({"status":"Thinking..."})", R"({"sendingFile": "Norvakfile"})",
                                      R"({"choices":[{"delta":{"content":"Use "}}],"role":"assistant"})",
                                      R"({"choices":[{"delta":{"content":"a smaller image."}}],"role":"assistant"})",
                                      R"({"norvakAIQuestionAnswerId": "qa-1"})"}));
  auto asked = service.Requests();
  // This counts the whole list, not from a mark as askmateDeclaredServers does, so it holds only
  // if no earlier request is in it.
  ASSERT_EQ(asked.size(), 2u);
  // The follow-up request must carry on the thread that the first reply named.
  EXPECT_EQ(asked[1].ThreadID, "t-1");
  const Any refs = Any::parse(asked[1].Body, nullptr, false)["messages"][0]["copilot_references"];
  ASSERT_TRUE(refs.is_array() && refs.size() >= 2) << asked[1].Body;
  // The file is expected as the last reference but one, hence the size check above: with fewer
  // than two the index would wrap. Position 0 means the content starts with the text, whatever
  // follows it.
  EXPECT_EQ(refs[refs.size() - 2]["data"]["files"]["Norvakfile"].get<std::string>().find("FROM busybox"), 0u) << asked[1].Body;
}

void ProductE2ETest::askmateDeclaredServers(const std::vector<std::string>& env, assistant::Server& service) {
  ASSERT_TRUE(base::LookPath("podman-compose").ok()) << "scripts/setup installs podman-compose";
  // Compose names the project and its containers after the folder.
  const std::string name = "mcpproject";
  const std::string project = drives() + "/c/Users/me/" + name;
  fs::create_directories(project);
  // Declares two servers; their tools are expected under the server's name, as in beta_echo.
  std::ofstream(project + "/quillon-mcp.yml") << askmate::provider::quillonyml::testing::ShellMCPServices(kImage, {"alpha", "beta"});
  service.Script({{.Lines = {assistant::ToolCalls({{.ID = "call-1", .Name = "beta_echo"}})}},
                  {.Lines = {assistant::Text("beta answered")}}});
  // Requests made by earlier conversations are counted here, so that the indexes below start at
  // this one's first.
  const size_t before = service.Requests().size();
  // The "yes" line answers the confirmation that must come first in the output.
  const std::vector<std::string> lines = askmateProxy(env, project, "what do my servers say?", "yes\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), R"({"confirmation": "Can I start the MCP servers that )" + project +
                               R"(/quillon-mcp.yml declares?", "args": ""})");
  EXPECT_EQ(lines.back(), R"({"choices":[{"delta":{"content":"beta answered"}}],"role":"assistant"})");
  auto asked = service.Requests();
  ASSERT_EQ(asked.size(), before + 2);
  std::vector<std::string> offered;
  for (const auto& t : Any::parse(asked[before].Body, nullptr, false).value("local_tools", Any::array())) {
    offered.push_back(t.value("name", ""));
  }
  // Both servers' tools have to be offered, though the script calls only beta's.
  for (const char* tool : {"alpha_echo", "beta_echo"}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), tool), offered.end()) << tool << " in " << asked[before].Body;
  }
  EXPECT_TRUE(base::Contains(asked[before + 1].Body, "from beta")) << "the server's answer goes back: " << asked[before + 1].Body;
  // With -a, a container that was stopped but not removed fails this too.
  EXPECT_FALSE(base::Contains(podman({"ps", "-a", "--format", "{{.Names}}"}), name)) << "the containers go with the answer";
}

}  // namespace norvak::producttest
