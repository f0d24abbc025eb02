// The assistant's plug-in as the desktop UI runs it: its path from corehost's constants, its
// backend queries answered by corehost's own routes, and a conversation in proxy mode that
// reaches the assistant service through corehost's local HTTP proxy.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "askmate/provider/quillonyml/shellservers_testing.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "standins/assistant/assistant.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

using Any = base::json::Any;
namespace assistant = standins::assistant;

std::vector<std::string> dataLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("data: ")) lines.push_back(l.substr(6));
  }
  return lines;
}

// The assistant plug-in where corehost finds it, the assistant switched on for the machine and
// its service's stand-in trusted, corehost started as the desktop starts it.
class CorehostAskmateTest : public CorehostTest {
 protected:
  // The plug-in's path as corehost's constants give it, as the UI runs it.
  std::string startWithAssistant(assistant::Server& service) {
    const std::string plugin = root_ + "/.norvak/cli-plugins/norvak-askmate.exe";
    std::filesystem::create_directories(root_ + "/.norvak/cli-plugins");
    std::filesystem::create_symlink(NORVAK_ASKMATE_PATH, plugin);
    std::ofstream(root_ + "/.config/Norvak/settings-store.json")
        << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "EnableNorvakAI": true})";
    trustAuthority(service.CACertPEM(), "assistant");
    corehost_ = &start({"run", "-unattended"}, &out_);
    ping();

    auto [constants, err] = curl(kBackendPipe, "/constants");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(constants.ends_with("\n200")) << constants;
    const std::string binary = Any::parse(constants.substr(0, constants.rfind('\n')), nullptr, false).value("norvakAskmateBinary", "");
    EXPECT_EQ(binary, plugin);

    // The assistant is switched on for this machine, as the UI's feature override does it.
    auto [features, ferr] = curl(kBackendPipe, "/features");
    EXPECT_FALSE(ferr) << ferr.Message();
    Any ask = Any::parse(features.substr(0, features.rfind('\n')), nullptr, false)["AskQuillonDesktop"];
    ask["enabled"] = true;
    auto [changed, cerr] = curl(kBackendPipe, "/features", Any{{"AskQuillonDesktop", ask}}.dump());
    EXPECT_TRUE(changed.ends_with("\n200")) << changed;
    return binary;
  }
  void stopCorehost() {
    ::kill(corehost_->Pid(), SIGTERM);
    corehost_->Wait().IgnoreError();
  }

  std::string out_;
  base::Command* corehost_ = nullptr;
};

TEST_F(CorehostAskmateTest, TheAskmatePluginAnswersThroughTheBackendsProxy) {
  auto s = assistant::Server::Start();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& service = **s;
  const std::string binary = startWithAssistant(service);
  if (HasFailure()) return;

  const std::string project = dir_.path() + "/project";
  std::filesystem::create_directories(project);
  std::ofstream(project + "/Norvakfile") << "FROM busybox\n";
  service.Script({{.ThreadID = "t-1", .Lines = {assistant::Status("Thinking..."), assistant::Fetch({"Norvakfile"})}},
                  {.QuestionAnswerID = "qa-1", .Lines = {assistant::Text("Use "), assistant::Text("a smaller image."),
                                                         assistant::Exec({"norvak build ."})}}});
  std::string answer;
  base::Command proxy(binary, {"proxy", "--origin", "desktop", "--action", "AskQuillon", "-C", project,
                               "why is my image big?"});
  proxy.Env = std::vector<std::string>{};
  for (char** e = environ; *e; ++e) proxy.Env->push_back(*e);
  proxy.Env->push_back("NORVAK_AI_BACKEND_URL=" + service.URL());
  proxy.Stdout = base::Stdio::Capture(&answer);
  ASSERT_FALSE(proxy.Run()) << answer;
  EXPECT_EQ(dataLines(answer), (std::vector<std::string>{
                                   R"({"status":"Thinking..."})",
                                   R"({"sendingFile": "Norvakfile"})",
                                   R"({"choices":[{"delta":{"content":"Use "}}],"role":"assistant"})",
                                   R"({"choices":[{"delta":{"content":"a smaller image."}}],"role":"assistant"})",
                                   R"({"exec":["norvak build ."]})",
                                   R"({"norvakAIQuestionAnswerId": "qa-1"})",
                               }))
      << answer;
  auto asked = service.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].ThreadID, "t-1");
  EXPECT_EQ(asked[0].Authorization, "") << "nobody is signed in";
  Any body = Any::parse(asked[1].Body);
  const Any& refs = body["messages"][0]["copilot_references"];
  EXPECT_EQ(refs.back()["data"]["origin"], "desktop");
  EXPECT_EQ(refs.back()["data"]["action"], "AskQuillon");
  EXPECT_EQ(refs[refs.size() - 2]["data"]["files"]["Norvakfile"].get<std::string>().find("FROM busybox"), 0u);

  // The UI may send the thread on standard input, over several lines; the lines after it answer
  // the confirmations.
  service.Script({{.Lines = {assistant::Fetch({"Norvakfile"})}}, {.Lines = {assistant::Text("ok")}}});
  const std::string stdinFile = dir_.path() + "/thread";
  std::ofstream(stdinFile) << "[{\"role\": \"user\",\n  \"content\": \"and now?\"}]\nyes\n";
  int threadIn = ::open(stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(threadIn, 0);
  std::string second;
  base::Command fromStdin(binary, {"proxy", "--origin", "desktop", "--action", "AskQuillon", "--obnoxious", "-C", project});
  fromStdin.Env = proxy.Env;
  fromStdin.Stdin = base::Stdio::Fd(threadIn);
  fromStdin.Stdout = base::Stdio::Capture(&second);
  ASSERT_FALSE(fromStdin.Run()) << second;
  ::close(threadIn);
  EXPECT_EQ(dataLines(second), (std::vector<std::string>{R"({"confirmation": "Do you want to send Norvakfile?", "args": ""})",
                                                         R"({"sendingFile": "Norvakfile"})",
                                                         R"({"choices":[{"delta":{"content":"ok"}}],"role":"assistant"})"}))
      << second;
  EXPECT_EQ(Any::parse(service.Requests().back().Body)["messages"][0]["content"], "and now?");

  // The root's flags before the sub-command hold for it: with files not to be sent, the file
  // asked for is neither offered nor sent.
  service.Script({{.Lines = {assistant::Fetch({"Norvakfile"})}}, {.Lines = {assistant::Text("ok")}}});
  std::string withheld;
  base::Command noFiles(binary, {"--send-files=false", "proxy", "--origin", "desktop", "--action", "AskQuillon", "-C",
                                 project, "and without files?"});
  noFiles.Env = proxy.Env;
  noFiles.Stdout = base::Stdio::Capture(&withheld);
  ASSERT_FALSE(noFiles.Run()) << withheld;
  EXPECT_EQ(dataLines(withheld), (std::vector<std::string>{R"({"choices":[{"delta":{"content":"ok"}}],"role":"assistant"})"}))
      << withheld;
  EXPECT_EQ(service.Requests().back().Body.find("FROM busybox"), std::string::npos);

  // The canned answer needs no service, but a question from the command line needs a signed-in
  // user unless it is canned.
  std::string canned;
  base::Command fake(binary, {"--fake", "-C", project, "how do I run redis?"});
  fake.Stdout = base::Stdio::Capture(&canned);
  std::string fakeErr;
  fake.Stderr = base::Stdio::Capture(&fakeErr);
  ASSERT_FALSE(fake.Run()) << fakeErr;
  // Streamed twice, a piece a word, each with its blank.
  EXPECT_TRUE(canned.starts_with("DO_NOT_REMOVE_USED_FOR_CI\n\n\tRedis is ")) << canned;
  EXPECT_NE(canned.find("data in a volume? DO_NOT_REMOVE_USED_FOR_CI\n"), std::string::npos) << canned;
  EXPECT_NE(canned.find("-p 6380:6379"), std::string::npos);
  std::string refused;
  base::Command real(binary, {"-C", project, "how do I run redis?"});
  real.Stderr = base::Stdio::Capture(&refused);
  EXPECT_TRUE(real.Run());
  EXPECT_NE(refused.find("Sorry, you first need to sign in Norvak Desktop"), std::string::npos) << refused;

  // A chat on standard input: slash commands, then a message answered by the canned client.
  std::string chat;
  base::Command chatCmd(binary, {"--fake", "-C", project});
  std::string typed = "/?\n/run\n/bye \n   \nhow do I stop it?\n/copy\n/bye\n";
  std::string inputFile = dir_.path() + "/typed";
  std::ofstream(inputFile) << typed;
  int in = ::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  chatCmd.Stdin = base::Stdio::Fd(in);
  chatCmd.Stdout = base::Stdio::Capture(&chat);
  ASSERT_FALSE(chatCmd.Run()) << chat;
  ::close(in);
  EXPECT_TRUE(chat.starts_with(">>> Available Commands:\n  /bye          Exit\n")) << chat;
  for (const char* said : {"Nothing to run...\n", ">>> Unknown command...\n", ">>> >>> DO_NOT_REMOVE_USED_FOR_CI",
                           "Nothing to copy...\n>>> "}) {
    EXPECT_NE(chat.find(said), std::string::npos) << said << " in " << chat;
  }
  EXPECT_EQ(readFile(root_ + "/.norvak/quillon/history"), "why is my image big?\nand now?\nand without files?\nhow do I run redis?\nhow do I stop it?");

  // An engine command that fails is asked about, with the end of its error output.
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(NORVAK_CLI_PATH, bin + "/norvak");
  std::string fixed, fixedErr;
  base::Command forwarded(binary, {"--fake", "run", "--no-such-flag", "redis"});
  forwarded.Env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) forwarded.Env->push_back(*e);
  }
  forwarded.Stdout = base::Stdio::Capture(&fixed);
  forwarded.Stderr = base::Stdio::Capture(&fixedErr);
  ASSERT_FALSE(forwarded.Run()) << fixedErr;
  EXPECT_TRUE(fixed.starts_with("\n\n✨ I see there's an error. Let me try and help you!\nDO_NOT_REMOVE_USED_FOR_CI")) << fixed;
  EXPECT_NE(fixedErr.find("no-such-flag"), std::string::npos) << "the engine program's errors reach the user: " << fixedErr;

  stopCorehost();
}

// A project's declared MCP servers as a user's question meets them: asked about once per
// content, started through the command line's Compose on the engine, their tools offered to the
// service and called for it, and gone once the answer is done.
TEST_F(CorehostAskmateTest, AProjectsDeclaredServersRunOnceApprovedAndAnswerTheServicesCalls) {
  if (!engineclient::enginetest::Available() || base::LookPath("podman-compose").error()) {
    GTEST_SKIP() << "no engine service or podman-compose on this machine";
  }
  auto e = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto& engine = **e;
  constexpr const char* kImage = "localhost/busybox:latest";
  ASSERT_TRUE(engine.ImportBusybox(kImage).ok());
  auto s = assistant::Server::Start();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& service = **s;
  const std::string binary = startWithAssistant(service);
  if (HasFailure()) return;

  // The project is named after its folder; its network is the machine's, not the test engine's.
  const std::string name = "mcpproject" + std::to_string(::getpid());
  const std::string project = dir_.path() + "/" + name;
  std::filesystem::create_directories(project);
  struct Network {
    engineclient::enginetest::Engine& engine;
    std::string name;
    ~Network() { engine.Run({"network", "rm", "-f", name}).IgnoreError(); }
  } network{engine, name + "_default"};
  std::ofstream(project + "/quillon-mcp.yml")
      << askmate::provider::quillonyml::testing::ShellMCPServices(kImage, {"alpha", "beta"});
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(NORVAK_CLI_PATH, bin + "/norvak");
  std::vector<std::string> env = {"PATH=" + bin + ":/usr/bin:/bin", "NORVAK_AI_BACKEND_URL=" + service.URL(),
                                  "NORVAK_HOST=" + engine.Host()};
  for (char** p = environ; *p; ++p) {
    if (!std::string_view(*p).starts_with("PATH=")) env.push_back(*p);
  }
  const std::string yes = dir_.path() + "/yes";
  std::ofstream(yes) << "yes\n";
  auto ask = [&](const std::string& answerFile) {
    const int in = ::open(answerFile.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(in, 0);
    std::string answer, errors;
    base::Command proxy(binary, {"proxy", "--origin", "desktop", "--action", "AskQuillon", "-C", project,
                                 "what do my servers say?"});
    proxy.Env = env;
    proxy.Stdin = base::Stdio::Fd(in);
    proxy.Stdout = base::Stdio::Capture(&answer);
    proxy.Stderr = base::Stdio::Capture(&errors);
    EXPECT_FALSE(proxy.Run()) << answer << errors;
    ::close(in);
    return dataLines(answer);
  };
  auto toolsOffered = [](const assistant::Asked& asked) {
    std::vector<std::string> names;
    Any body = Any::parse(asked.Body, nullptr, false);
    for (const auto& t : body.value("local_tools", Any::array())) names.push_back(t.value("name", ""));
    std::sort(names.begin(), names.end());
    return names;
  };
  auto projectContainers = [&] {
    auto listed = engine.Run({"ps", "-a", "--format", "{{.Names}}"});
    return listed.ok() && base::Contains(*listed, name) ? *listed : std::string();
  };

  service.Script({{.Lines = {assistant::ToolCalls({{.ID = "call-1", .Name = "beta_echo"}})}},
                  {.Lines = {assistant::Text("beta answered")}}});
  const std::vector<std::string> first = ask(yes);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], R"({"confirmation": "Can I start the MCP servers that )" + project +
                          R"(/quillon-mcp.yml declares?", "args": ""})");
  EXPECT_EQ(first.back(), R"({"choices":[{"delta":{"content":"beta answered"}}],"role":"assistant"})");
  auto asked = service.Requests();
  ASSERT_EQ(asked.size(), 2u);
  const std::vector<std::string> both = {"alpha_echo", "beta_echo"};
  std::vector<std::string> offered = toolsOffered(asked[0]);
  EXPECT_TRUE(std::includes(offered.begin(), offered.end(), both.begin(), both.end())) << asked[0].Body;
  EXPECT_NE(asked[1].Body.find("from beta"), std::string::npos) << "the server's answer goes back to the service: "
                                                                 << asked[1].Body;
  EXPECT_EQ(projectContainers(), "") << "the servers' containers go with the answer";

  // The same content is not asked about again; its servers start for the next question too.
  service.Script({{.Lines = {assistant::Text("again")}}});
  const std::vector<std::string> second = ask("/dev/null");
  EXPECT_EQ(second, (std::vector<std::string>{R"({"choices":[{"delta":{"content":"again"}}],"role":"assistant"})"}));
  offered = toolsOffered(service.Requests().back());
  EXPECT_TRUE(std::includes(offered.begin(), offered.end(), both.begin(), both.end())) << service.Requests().back().Body;
  EXPECT_EQ(projectContainers(), "");
  stopCorehost();
}

}  // namespace
}  // namespace norvak
