#include "askmate/ask/ask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "askmate/ask/stream.h"
#include "askmate/builtin/builtin.h"
#include "askmate/references/references.h"
#include "base/json_any.h"
#include "platform/env_testing.h"
#include "standins/assistant/assistant.h"

namespace norvak::askmate::ask {
namespace {

namespace assistant = standins::assistant;
using Any = base::json::Any;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A conversation in proxy mode with the service on loopback: its own files, no backend, a
// project folder, and the consents a client types on standard input.
class ProxyConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = folders_.env();
    env.Set("NORVAK_PIPE_DIR", folders_.root() + "/pipes");
    env.Set("NORVAK_CERTSTORE_DIR", folders_.root() + "/certstores");
    env.Set("NORVAK_AI_CONFIG_FILE", folders_.root() + "/quillon/config.json");
    env.Set("NORVAK_AI_HISTORY_FILE", folders_.root() + "/quillon/history");
    auto s = assistant::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = std::move(*s);
    ASSERT_FALSE(service_->TrustIn(folders_.root() + "/certstores"));
    project_ = folders_.root() + "/project";
    writeFile(project_ + "/app.py", "print('hello')\n");
    writeFile(project_ + "/compose.yaml", "services:\n  web:\n    image: nginx\n");
    cfg_.ClientConfig.WorkingDir = project_;
    cfg_.Context.SupportsMoreFiles = cfg_.Context.SupportsProjectStructure = cfg_.Context.AllowWritingFiles = true;
    cfg_.Thread->push_back({.Role = "user", .Content = "why does my container exit?"});
  }

  // The data lines written, without "data: ", and the loop's result.
  std::pair<std::vector<std::string>, base::Error> run(const std::string& typed) {
    std::ostringstream out;
    std::istringstream in(typed);
    const std::string url = service_->URL();
    auto err = ProxyOut(base::Context::Background(), out, in, cfg_,
                        [url](const base::Context&, const config::Config&, const common::QuillonConfig& cfg)
                            -> base::Result<std::shared_ptr<common::AskClient>> {
                          auto c = std::make_shared<common::Client>(cfg.BackendConfig, "tok", std::nullopt);
                          c->retryWait = std::chrono::milliseconds(10);
                          return std::shared_ptr<common::AskClient>(c);
                        });
    std::vector<std::string> lines;
    std::istringstream written(out.str());
    for (std::string l; std::getline(written, l);) {
      EXPECT_TRUE(l.starts_with("data: ")) << l;
      l = l.substr(6);
      EXPECT_FALSE(Any::parse(l, nullptr, false).is_discarded()) << "not one JSON object: " << l;
      lines.push_back(l);
    }
    return {lines, err};
  }

  // The "files" the n-th request carried on its last message's references (the last file set).
  Any sentFiles(size_t n) {
    Any body = Any::parse(service_->Requests().at(n).Body);
    const Any& refs = body["messages"].back()["copilot_references"];
    return refs[refs.size() - 2]["data"]["files"];
  }

  std::string fetched(const std::string& name) {
    auto got = references::Fetch(base::Context::Background(), project_, name);
    return got.ok() ? got->Content : got.error().Message();
  }

  platform::testing::ScopedFolders folders_;
  std::unique_ptr<assistant::Server> service_;
  std::string project_;
  common::QuillonConfig cfg_;
};

std::string q(const std::string& s) { return Any(s).dump(); }

TEST_F(ProxyConversation, ServesReferencesToolCallsAndWritesUntilTheAnswerEnds) {
  cfg_.BackendConfig.BaseURL = service_->URL();
  const std::string readArgs = R"({"operation":"read","path":"app.py"})";
  service_->Script({
      {.ThreadID = "t-1", .Lines = {assistant::Status("Thinking..."), "", assistant::Fetch({"app.py", "compose.yaml"})}},
      {.Lines = {assistant::Text("Let me look. "), assistant::ToolCalls({{"c1", "filesystem", readArgs}})}},
      {.Lines = {assistant::Fetch({"app.py"})}},
      {.Lines = {assistant::ToolCalls({{"c2", "run_command", R"({"command":"rm -rf /"})"}})}},
      {.QuestionAnswerID = "qa-7",
       .Lines = {assistant::Write("out/fix.txt", "fixed\n"), assistant::Text("Done."), assistant::Exec({"norvak ps"})}},
  });
  std::filesystem::create_directories(project_ + "/out");
  auto [lines, err] = run("yes\nn\nyes\n");
  ASSERT_FALSE(err) << err.Message();

  auto toolText = builtin::RunTool(base::Context::Background(), "filesystem", Any::parse(readArgs).get<types::Data>(), project_);
  ASSERT_TRUE(toolText.has_value());
  const std::string readResult = (*toolText).Content.at(0)["text"].get<std::string>();
  const std::string indented = "{\n  \"operation\": \"read\",\n  \"path\": \"app.py\"\n}";
  const std::vector<std::string> want = {
      R"({"status":"Thinking..."})",
      R"({"sendingFile": "app.py"})",
      R"({"sendingFile": "compose.yaml"})",
      R"({"choices":[{"delta":{"content":"Let me look. "}}],"role":"assistant"})",
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"filesystem","args":{"operation":"read","path":"app.py"}}],"copilot_references":null})",
      "{\"confirmation\": \"Can I call filesystem?\", \"args\": " + q(indented) + "}",
      R"({"id":"c1","name":"filesystem","args":{"operation":"read","path":"app.py"}})",
      R"({"role":"tool","content":)" + q(readResult) + R"(,"tool_call_id":"c1","copilot_references":null})",
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c2","name":"run_command","args":{"command":"rm -rf /"}}],"copilot_references":null})",
      "{\"confirmation\": \"Can I call run_command?\", \"args\": " + q("{\n  \"command\": \"rm -rf /\"\n}") + "}",
      R"({"role":"tool","content":"The user denied the tool call","tool_call_id":"c2","copilot_references":null})",
      R"({"confirmation": "Can I write out/fix.txt?", "args": ""})",
      R"({"status": "Writing out/fix.txt"})",
      R"({"write":[{"content":"fixed\n","path":"out/fix.txt"}]})",
      R"({"choices":[{"delta":{"content":"Done."}}],"role":"assistant"})",
      R"({"exec":["norvak ps"]})",
      R"({"norvakAIQuestionAnswerId": "qa-7"})",
  };
  for (size_t i = 0; i < std::max(lines.size(), want.size()); ++i) {
    EXPECT_EQ(i < lines.size() ? lines[i] : "(none)", i < want.size() ? want[i] : "(none)") << "line " << i;
  }
  EXPECT_EQ(readFile(project_ + "/out/fix.txt"), "fixed\n");

  auto asked = service_->Requests();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].ThreadID, "");
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i].ThreadID, "t-1") << "request " << i;
  EXPECT_EQ(sentFiles(0), Any::object());
  const Any both = {{"app.py", fetched("app.py")}, {"compose.yaml", fetched("compose.yaml")}};
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(sentFiles(i), both) << "request " << i;
  Any last = Any::parse(asked[4].Body)["messages"];
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[4]["role"], "tool");
  EXPECT_EQ(last[4]["content"], "The user denied the tool call");
  EXPECT_EQ(readFile(folders_.root() + "/quillon/history"), "why does my container exit?");
}

TEST_F(ProxyConversation, WithoutAWorkingDirectoryOnlyMachineReferencesAreServed) {
  cfg_.BackendConfig.BaseURL = service_->URL();
  cfg_.ClientConfig.WorkingDir.clear();
  for (const auto& ask : {assistant::Fetch({"compose.yaml"}), assistant::FetchProjectStructure()}) {
    service_->Script({{.ThreadID = "t-9", .Lines = {assistant::Text("One moment"), ask, assistant::Text("never")}}});
    auto [lines, err] = run("");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"choices":[{"delta":{"content":"One moment"}}],"role":"assistant"})",
                                               R"({"needWorkingDir": true, "threadId": "t-9"})"}));
  }
}

// A client that sends anything but a plain "yes" (an empty line, "n", "No", a closed input) has
// not agreed: the call is denied and nothing runs.
TEST_F(ProxyConversation, OnlyYesConsentsAndEveryLineStaysJSON) {
  cfg_.BackendConfig.BaseURL = service_->URL();
  cfg_.ClientConfig.Obnoxious = true;
  for (const std::string typed : {"\n", "n\n", "No\n", "Yes\n", "yes please\n", ""}) {
    // A name with a control character and a quote, which Go's %q would write as no JSON reads it.
    service_->Script({{.Lines = {assistant::ToolCalls({{"c", "git\x01\"x", R"({"args":["status"]})"}})}}, {.Lines = {}}});
    auto [lines, err] = run(typed);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(lines.size(), 3u) << typed;
    EXPECT_EQ(lines[1], "{\"confirmation\": \"Can I call git\\u0001\\\"x?\", \"args\": " +
                            q("{\n  \"args\": [\n    \"status\"\n  ]\n}") + "}");
    EXPECT_EQ(Any::parse(lines[2])["content"], "The user denied the tool call") << q(typed);
  }
}

TEST_F(ProxyConversation, ObnoxiousModeAsksForEveryCallAndEachReferenceOnce) {
  cfg_.BackendConfig.BaseURL = service_->URL();
  cfg_.ClientConfig.Obnoxious = true;
  service_->Script({{.Lines = {assistant::Fetch({"app.py"})}},
                    {.Lines = {assistant::Fetch({"app.py", "compose.yaml"})}},
                    {.Lines = {assistant::Text("ok")}}});
  auto [lines, err] = run("yes\nno\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"confirmation": "Do you want to send app.py?", "args": ""})",
                       R"({"sendingFile": "app.py"})",
                       R"({"confirmation": "Do you want to send compose.yaml?", "args": ""})",
                       R"({"choices":[{"delta":{"content":"ok"}}],"role":"assistant"})",
                   }));
  EXPECT_EQ(sentFiles(2), (Any{{"app.py", fetched("app.py")}, {"compose.yaml", ""}}));

  // With sending files off nothing is asked and every value is empty.
  cfg_.ClientConfig.Obnoxious = false;
  cfg_.Context.SupportsMoreFiles = false;
  service_->Script({{.Lines = {assistant::Fetch({"app.py"})}}, {.Lines = {}}});
  auto [quiet, err2] = run("");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(quiet.empty());
  EXPECT_EQ(sentFiles(4), (Any{{"app.py", ""}}));
}

// What is written so far each time the output is flushed.
class Snapshots : public std::stringbuf {
 public:
  std::vector<std::string> taken;

 protected:
  int sync() override {
    taken.push_back(str());
    return 0;
  }
};

// Lines are held back only while more of the answer is at hand: each one is out before the
// loop waits for the next.
TEST_F(ProxyConversation, EachLineIsOutBeforeTheLoopWaitsForMore) {
  service_->Script({{.Lines = {assistant::Text("one "), assistant::Text("two")}, .Pause = std::chrono::milliseconds(60)}});
  Snapshots buf;
  std::ostream out(&buf);
  std::istringstream in;
  cfg_.BackendConfig.BaseURL = service_->URL();
  const base::Error err = ProxyOut(base::Context::Background(), out, in, cfg_,
                                   [](const base::Context&, const config::Config&, const common::QuillonConfig& cfg)
                                       -> base::Result<std::shared_ptr<common::AskClient>> {
                                     auto c = std::make_shared<common::Client>(cfg.BackendConfig, "tok", std::nullopt);
                                     c->retryWait = std::chrono::milliseconds(10);
                                     return std::shared_ptr<common::AskClient>(c);
                                   });
  ASSERT_FALSE(err) << err.Message() << ::testing::PrintToString(buf.taken);
  const std::string one = R"(data: {"choices":[{"delta":{"content":"one "}}],"role":"assistant"})" "\n";
  const std::string two = R"(data: {"choices":[{"delta":{"content":"two"}}],"role":"assistant"})" "\n";
  EXPECT_NE(std::find(buf.taken.begin(), buf.taken.end(), one), buf.taken.end()) << ::testing::PrintToString(buf.taken);
  ASSERT_FALSE(buf.taken.empty());
  EXPECT_EQ(buf.taken.back(), one + two);
}

// A line longer than 64 KiB cannot be read whole: the answer ends with an error that says so,
// not as if it were complete.
TEST_F(ProxyConversation, AnOverlongLineEndsTheAnswerWithAnError) {
  cfg_.BackendConfig.BaseURL = service_->URL();
  service_->Script({{.QuestionAnswerID = "qa",
                     .Lines = {assistant::Text("start"), assistant::Text(std::string(70 << 10, 'x')), assistant::Text("end")}}});
  auto [lines, err] = run("");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrLineTooLong())) << err.Message();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"status": "The answer could not be read to its end: the answer has a line longer than 64 KiB"})");
}

}  // namespace
}  // namespace norvak::askmate::ask
