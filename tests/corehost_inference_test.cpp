// The local model service through the running backend: a model pushed to the registry
// stand-in is pulled over the inference pipe with its progress, listed, shown, chatted with
// through the runner stand-in (streamed and not), reached on the loopback TCP port, deleted,
// and its runners end with corehost.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "lodestow/distribution/distribution.h"
#include "lodestow/gguf/gguf_testing.h"
#include "lodestow/store/store.h"
#include "platform/pipe.h"
#include "standins/registry/registry.h"
#include "tests/corehost_test.h"
#include "tests/free_port.h"

namespace norvak {
namespace {

constexpr const char* kInferencePipe = R"(\\.\pipe\norvakInference)";

class CorehostInferenceTest : public CorehostTest {
 protected:
  // curl on the inference pipe: the status and the body.
  std::pair<int, std::string> call(const std::vector<std::string>& extra, const std::string& path) {
    auto socket = platform::PipeSocketPath(kInferencePipe);
    EXPECT_TRUE(socket.ok());
    std::vector<std::string> args = {"-sS", "-N", "-w", "\n%{http_code}", "--unix-socket", *socket};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://localhost" + path);
    base::Command c("curl", args);
    auto [answer, err] = c.Output();
    if (err) return {0, err.Message()};  // not up yet, or a failure the caller's check shows
    const auto nl = answer.rfind('\n');
    if (nl == std::string::npos) return {0, answer};
    return {std::stoi(answer.substr(nl + 1)), answer.substr(0, nl)};
  }
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    return call({"-H", "Content-Type: application/json", "--data-binary", body}, path);
  }
  std::vector<pid_t> runners() { return processesOf(NORVAK_LLAMASERVER_PATH, records_); }
  std::string out_;
};

TEST_F(CorehostInferenceTest, PullsListsChatsAndDeletesAModelOnTheInferencePipe) {
  std::filesystem::create_symlink(NORVAK_LLAMASERVER_PATH, dir_.path() + "/app/resources/bin/com.norvak.llama-server");
  const int port = e2e::freePort();
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "EnableInferenceTCP": true, "EnableInferenceTCPPort": )"
      << port << "}";
  auto reg = standins::registry::Server::Start({}).value();
  lodestow::gguf::testing::Write(dir_.path() + "/tiny.gguf");
  {
    platform::testing::ScopedEnv env;
    env.Set("NORVAK_CONFIG", dir_.path() + "/pusher");
    auto pusher = lodestow::distribution::Client::NewClient(
                      {lodestow::distribution::WithStoreRootPath(dir_.path() + "/pusher-store")})
                      .value();
    ASSERT_FALSE(pusher->PushModel(base::Context::Background(), dir_.path() + "/tiny.gguf", reg->Host() + "/ns/tiny:q"));
  }
  const std::string ref = reg->Host() + "/ns/tiny:q";

  base::Command& corehost = start({"run", "-unattended"}, &out_);
  std::pair<int, std::string> banner;
  ASSERT_TRUE(await([&] {
    banner = call({}, "/");
    return banner.first == 200;
  }, std::chrono::seconds(60))) << banner.second << "\n" << out_;
  EXPECT_EQ(banner.second, "Norvak Model Runner\n\nThe service is running.\n");
  EXPECT_EQ(call({"-X", "PUT"}, "/nothing"), std::make_pair(404, std::string("not found\n")));
  EXPECT_EQ(call({}, "/models"), std::make_pair(200, std::string("[]\n")));

  // The pull streams its progress, then the model is in the store.
  auto pulled = post("/models/create", R"({"from": ")" + ref + R"("})");
  ASSERT_EQ(pulled.first, 200) << pulled.second << "\n" << out_;
  EXPECT_EQ(pulled.second.rfind("Downloaded: ", 0), 0u) << pulled.second;
  EXPECT_EQ(post("/models/create", "not json"), std::make_pair(400, std::string("invalid request body\n")));
  EXPECT_EQ(post("/models/create", R"({"from": ")" + reg->Host() + R"(/ns/absent"})"),
            std::make_pair(404, std::string("Model not found\n")));
  auto listed = call({}, "/models");
  ASSERT_EQ(listed.first, 200) << listed.second;
  auto list = base::json::Any::parse(listed.second);
  ASSERT_EQ(list.size(), 1u) << listed.second;
  EXPECT_EQ(list[0]["tags"][0], ref);
  EXPECT_EQ(list[0]["config"]["architecture"], "llama");
  const std::string id = list[0]["id"];

  // A short name for the routes whose paths carry namespace and name only; the store is shared.
  auto store = lodestow::store::LocalStore::New(root_ + "/.norvak/models").value();
  ASSERT_FALSE(store->AddTags(id, {"ns/tiny"}));
  auto shown = call({}, "/models/ns/tiny");
  ASSERT_EQ(shown.first, 200) << shown.second;
  EXPECT_EQ(base::json::Any::parse(shown.second)["id"], id);
  EXPECT_EQ(call({}, "/models/ns/absent").first, 404);
  auto openai = call({}, "/engines/llama.cpp/v1/models");
  EXPECT_EQ(openai, call({}, "/engines/v1/models"));
  EXPECT_EQ(base::json::Any::parse(openai.second)["data"][0]["owned_by"], "norvak") << openai.second;

  // Chat through the runner, streamed and not; the first request starts it.
  auto streamed = post("/engines/v1/chat/completions",
                       R"({"model": "ns/tiny", "stream": true, "messages": [{"role": "user", "content": "hello there"}]})");
  ASSERT_EQ(streamed.first, 200) << streamed.second << "\n" << out_;
  EXPECT_NE(streamed.second.find(R"("delta":{"content":" hello"})"), std::string::npos) << streamed.second;
  EXPECT_NE(streamed.second.find("data: [DONE]"), std::string::npos) << streamed.second;
  auto plain = post("/engines/llama.cpp/v1/completions", R"({"model": "ns/tiny", "prompt": "one two"})");
  ASSERT_EQ(plain.first, 200) << plain.second;
  EXPECT_EQ(base::json::Any::parse(plain.second)["choices"][0]["text"], "llama 96 F16 heard: one two");
  EXPECT_EQ(runners().size(), 1u);
  // Embeddings need a runner of their own: the budget of one evicts the completion runner.
  auto embedded = post("/engines/v1/embeddings", R"({"model": "ns/tiny", "input": "hi"})");
  ASSERT_EQ(embedded.first, 200) << embedded.second;
  EXPECT_EQ(base::json::Any::parse(embedded.second)["data"][0]["embedding"].size(), 8u);
  EXPECT_TRUE(await([&] { return runners().size() == 1; }));
  EXPECT_EQ(post("/engines/v1/chat/completions", "{}"), std::make_pair(400, std::string("model is required\n")));
  EXPECT_EQ(post("/engines/vllm/v1/chat/completions", R"({"model": "ns/tiny"})").first, 503);
  EXPECT_EQ(post("/engines/nope/v1/chat/completions", R"({"model": "ns/tiny"})"),
            std::make_pair(404, std::string("backend not found\n")));

  // The same routes on the loopback port.
  base::Command tcp("curl", {"-sS", "http://127.0.0.1:" + std::to_string(port) + "/tcp/status"});
  EXPECT_EQ(tcp.Output().first, "listening on 127.0.0.1:" + std::to_string(port));

  auto deleted = call({"-X", "DELETE"}, "/models/ns/tiny");
  EXPECT_EQ(deleted, std::make_pair(200, std::string()));
  auto after = base::json::Any::parse(call({}, "/models").second);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["tags"].size(), 1u);

  // The runners end with corehost.
  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out_;
  EXPECT_TRUE(runners().empty());
}

}  // namespace
}  // namespace norvak
