// The local model service through the running backend: a model pushed to the registry
// stand-in is pulled over the inference pipe with its progress, listed, shown, chatted with
// through the runner stand-in (streamed and not), reached on the loopback TCP port, deleted,
// and its runners end with corehost.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "lodestow/store/store.h"
#include "platform/pipe.h"
#include "standins/registry/registry.h"
#include "tests/corehost_test.h"
#include "tests/free_port.h"
#include "tests/heartbeat_recorder.h"
#include "tests/tiny_model.h"

namespace norvak {
namespace {

constexpr const char* kInferencePipe = R"(\\.\pipe\norvakInference)";

class CorehostInferenceTest : public CorehostTest {
 protected:
  // curl on the inference pipe: the status and the body.
  std::pair<int, std::string> call(const std::vector<std::string>& extra, const std::string& path) {
    auto socket = platform::PipeSocketPath(kInferencePipe);
    EXPECT_TRUE(socket.ok());
    std::vector<std::string> args = {"-sS", "-m", "120", "-N", "-w", "\n%{http_code}", "--unix-socket", *socket};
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
  // The runner stand-in in the installation, and a tiny model pushed to a registry stand-in;
  // the model's reference.
  std::string pushTinyModel() {
    std::filesystem::create_symlink(NORVAK_LLAMASERVER_PATH, dir_.path() + "/app/resources/bin/com.norvak.llama-server");
    reg_ = standins::registry::Server::Start({}).value();
    const std::string ref = reg_->Host() + "/ns/tiny:q";
    EXPECT_FALSE(e2e::PushTinyModel(dir_.path(), ref));
    return ref;
  }
  void settings(const std::string& extra) {
    std::ofstream(root_ + "/.config/Norvak/settings-store.json")
        << R"({"SettingsVersion": 42, "WslEngineEnabled": false)" << extra << "}";
  }
  // The banner on the pipe, once corehost serves it.
  void awaitBanner() {
    std::pair<int, std::string> banner;
    ASSERT_TRUE(await([&] {
      banner = call({}, "/");
      return banner.first == 200;
    }, std::chrono::seconds(60))) << banner.second << "\n" << out_;
  }
  std::unique_ptr<standins::registry::Server> reg_;
  std::string out_;
};

TEST_F(CorehostInferenceTest, PullsListsChatsAndDeletesAModelOnTheInferencePipe) {
  const int port = e2e::freePort();
  settings(R"(, "EnableInferenceTCP": true, "EnableInferenceTCPPort": )" + std::to_string(port));
  const std::string ref = pushTinyModel();
  base::Command& corehost = start({"run", "-unattended"}, &out_);
  awaitBanner();
  const auto banner = call({}, "/");
  EXPECT_EQ(banner.second, "Norvak Model Runner\n\nThe service is running.\n");
  EXPECT_EQ(call({"-X", "PUT"}, "/nothing"), std::make_pair(404, std::string("not found\n")));
  EXPECT_EQ(call({}, "/models"), std::make_pair(200, std::string("[]\n")));

  // The pull streams its progress, then the model is in the store.
  auto pulled = post("/models/create", R"({"from": ")" + ref + R"("})");
  ASSERT_EQ(pulled.first, 200) << pulled.second << "\n" << out_;
  EXPECT_EQ(pulled.second.rfind("Downloaded: ", 0), 0u) << pulled.second;
  EXPECT_EQ(post("/models/create", "not json"), std::make_pair(400, std::string("invalid request body\n")));
  EXPECT_EQ(post("/models/create", R"({"from": ")" + reg_->Host() + R"(/ns/absent"})"),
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
  base::Command tcp("curl", {"-sS", "-m", "120", "http://127.0.0.1:" + std::to_string(port) + "/tcp/status"});
  EXPECT_EQ(tcp.Output().first, "listening on 127.0.0.1:" + std::to_string(port));

  auto deleted = call({"-X", "DELETE"}, "/models/ns/tiny");
  EXPECT_EQ(deleted, std::make_pair(200, std::string()));
  auto after = base::json::Any::parse(call({}, "/models").second);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["tags"].size(), 1u);

  // The runners end with corehost.
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out_;
  EXPECT_TRUE(runners().empty());
}

// The settings apply while corehost runs: the TCP port opens and moves, and turning inference off
// stops serving on the pipe and the port and ends the runners, which come back once it is on.
TEST_F(CorehostInferenceTest, SettingsChangesApplyWhileRunning) {
  const std::string ref = pushTinyModel();
  base::Command& corehost = start({"run", "-unattended"}, &out_);
  awaitBanner();
  ASSERT_EQ(post("/models/create", R"({"from": ")" + ref + R"("})").first, 200) << out_;
  auto tcpStatus = [](int port) {
    base::Command c("curl", {"-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/tcp/status"});
    auto [answer, err] = c.Output();
    return err ? std::string("refused") : answer;
  };
  auto set = [&](const std::string& body) {
    auto [answer, err] = curl(kBackendPipe, "/app/settings", body);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(answer.ends_with("\n200")) << body << ": " << answer;
  };
  auto listening = [](int port) { return "listening on 127.0.0.1:" + std::to_string(port); };
  EXPECT_EQ(call({}, "/tcp/status"), std::make_pair(200, std::string()));
  const int first = e2e::freePort();
  set(R"({"enableInferenceTCP": true, "enableInferenceTCPPort": )" + std::to_string(first) + "}");
  EXPECT_TRUE(await([&] { return tcpStatus(first) == listening(first); })) << tcpStatus(first) << "\n" << log();
  // A port no one could listen on is refused with the reason, and the next change tries again.
  set(R"({"enableInferenceTCPPort": 0})");
  EXPECT_TRUE(await([&] { return call({}, "/tcp/status").first == 503; })) << call({}, "/tcp/status").second;
  EXPECT_EQ(call({}, "/tcp/status").second, "listening on 127.0.0.1:0: invalid port 0");
  int second = e2e::freePort();
  while (second == first) second = e2e::freePort();
  set(R"({"enableInferenceTCPPort": )" + std::to_string(second) + "}");
  EXPECT_TRUE(await([&] { return tcpStatus(second) == listening(second); })) << tcpStatus(second);
  EXPECT_EQ(tcpStatus(first), "refused");

  const std::string chat = R"({"model": ")" + ref + R"(", "messages": [{"role": "user", "content": "hi"}]})";
  ASSERT_EQ(post("/engines/v1/chat/completions", chat).first, 200);
  EXPECT_EQ(runners().size(), 1u);
  set(R"({"enableInference": false})");
  EXPECT_TRUE(await([&] { return call({}, "/").first == 0 && runners().empty(); })) << log();
  EXPECT_EQ(tcpStatus(second), "refused");
  set(R"({"enableInference": true})");
  awaitBanner();
  EXPECT_TRUE(await([&] { return tcpStatus(second) == listening(second); })) << tcpStatus(second);
  auto again = post("/engines/v1/chat/completions", chat);
  EXPECT_EQ(again.first, 200) << again.second << "\n" << log();
  EXPECT_EQ(runners().size(), 1u);

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out_;
  EXPECT_TRUE(runners().empty());
}

// In developer mode the back-end "ollama" relays to the local model server at 127.0.0.1:11434,
// here a stand-in in a network namespace of the test's own, where corehost runs too; the model
// store is not consulted. Outside developer mode there is no such back-end.
TEST_F(CorehostInferenceTest, TheOllamaBackendRelaysToTheLocalServerInDeveloperModeOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // A build of no release profile runs in developer mode.
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  std::unique_ptr<base::Command> local;
  base::Command* corehost = nullptr;
  std::string problem;
  // A network namespace is a thread's: the programs this thread starts live in it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      problem = "unshare: " + base::Errno(errno).Message();
      return;
    }
    if (base::Command lo("ip", {"link", "set", "lo", "up"}); auto err = lo.Run()) {
      problem = "ip link set lo up: " + err.Message();
      return;
    }
    local = std::make_unique<base::Command>(NORVAK_LLAMASERVER_PATH,
                                            std::vector<std::string>{"--listen", "127.0.0.1:11434", "--name", "tinyllama"});
    if (auto err = local->Start()) {
      problem = err.Message();
      return;
    }
    corehost = &start({"run", "-unattended"}, &out_);
  }).join();
  ASSERT_TRUE(corehost) << problem;
  struct stopLocal {
    base::Command& c;
    ~stopLocal() {
      ::kill(c.Pid(), SIGKILL);
      c.Wait().IgnoreError();
    }
  } stop{*local};
  awaitBanner();

  EXPECT_EQ(call({}, "/models"), std::make_pair(200, std::string("[]\n")));
  auto chat = post("/engines/ollama/v1/chat/completions",
                   R"({"model": "tinyllama", "messages": [{"role": "user", "content": "hello there"}]})");
  ASSERT_EQ(chat.first, 200) << chat.second << "\n" << log();
  EXPECT_EQ(base::json::Any::parse(chat.second)["choices"][0]["message"]["content"], "served Q4_0 tinyllama heard: hello there")
      << chat.second;
  auto streamed = post("/engines/ollama/v1/completions", R"({"model": "tinyllama", "prompt": "one", "stream": true})");
  ASSERT_EQ(streamed.first, 200) << streamed.second;
  EXPECT_NE(streamed.second.find("data: [DONE]"), std::string::npos) << streamed.second;
  auto embedded = post("/engines/ollama/v1/embeddings", R"({"model": "tinyllama", "input": "hi"})");
  ASSERT_EQ(embedded.first, 200) << embedded.second;
  EXPECT_EQ(base::json::Any::parse(embedded.second)["data"][0]["embedding"].size(), 8u);
  // What the local server does not know, it answers itself.
  auto unknown = post("/engines/ollama/v1/chat/completions", R"({"model": "other", "messages": []})");
  EXPECT_EQ(unknown.first, 404) << unknown.second;
  EXPECT_NE(unknown.second.find(R"(model \"other\" not found)"), std::string::npos) << unknown.second;
  ::kill(corehost->Pid(), SIGTERM);
  corehost->Wait().IgnoreError();
  EXPECT_EQ(corehost->ExitCode(), 0) << out_;

  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json")
      << R"({"appVersion": "9.9.9", "buildNumber": "4242", "profile": "production"})";
  base::Command& released = start({"run", "-unattended"}, &out_);
  awaitBanner();
  EXPECT_EQ(post("/engines/ollama/v1/chat/completions", R"({"model": "tinyllama"})"),
            std::make_pair(404, std::string("backend not found\n")));
  ::kill(released.Pid(), SIGTERM);
  released.Wait().IgnoreError();
  EXPECT_EQ(released.ExitCode(), 0) << out_;
}

// The heartbeat counts each model's requests by where they came from: the pipe's and the loopback
// TCP port's callers are the host's, what the VM sends to the host's address reaches the port
// through corehost's own network and is the VM's.
TEST_F(CorehostInferenceTest, TheHeartbeatCountsRequestsFromTheHostAndFromTheVM) {
  namespace lab = corehost::usernet::testing;
  if (!lab::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
  e2e::HeartbeatRecorder analytics;
  ASSERT_TRUE(analytics.ok());
  const int port = e2e::freePort();
  settings(R"(, "EnableInferenceTCP": true, "EnableInferenceTCPPort": )" + std::to_string(port));
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  const std::string ref = pushTinyModel();
  base::Command& corehost = start({"run", "-unattended", "-analytics-port", analytics.Port()}, &out_, {"CI=1"});
  awaitBanner();
  ASSERT_EQ(post("/models/create", R"({"from": ")" + ref + R"("})").first, 200) << out_;

  const std::string chat = R"({"model": ")" + ref + R"(", "messages": [{"role": "user", "content": "hi"}]})";
  EXPECT_EQ(call({"-A", "pipe-client", "-H", "Content-Type: application/json", "--data-binary", chat},
                 "/engines/v1/chat/completions").first, 200);
  base::Command host("curl", {"-sS", "-m", "120", "-o", "/dev/null", "-w", "%{http_code}", "-A", "host-client", "--data-binary", chat,
                              "http://127.0.0.1:" + std::to_string(port) + "/engines/v1/chat/completions"});
  EXPECT_EQ(host.Output().first, "200");
  awaitEngineStarting();
  auto c = platform::DialPipe(base::Context::Background(), R"(\\.\pipe\norvakEthernetTunnelry)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  lab::Lab vm(std::shared_ptr<netconn::FdConn>(std::move(*c)), "quarlen");
  ASSERT_TRUE(vm.ok());
  bool ok = false;
  const std::string lease = vm.DHCP(&ok);
  ASSERT_TRUE(ok) << lease;
  for (int i = 0; i < 2; ++i) {
    const std::string got = lab::RunIn(vm.vm, {"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                                               "-A", "vm-client", "--data-binary", chat,
                                               "http://192.168.65.254:" + std::to_string(port) + "/engines/v1/chat/completions"},
                                       &ok);
    EXPECT_EQ(got, "200") << log();
  }

  auto [sent, err] = curl(kBackendPipe, "/usage/send", "{}");
  ASSERT_FALSE(err) << err.Message();
  base::json::Any inference;
  ASSERT_TRUE(await([&] {
    for (const auto& h : analytics.Heartbeats()) {
      if (h.value("generated_at", "") == "request" && h.contains("inference")) inference = h["inference"];
    }
    return !inference.is_null();
  })) << (analytics.Heartbeats().empty() ? std::string() : analytics.Heartbeats().back().dump());
  const auto& models = inference["llama.cpp"]["Models"];
  ASSERT_EQ(models.size(), 1u) << inference.dump();
  EXPECT_EQ(models[0]["Name"], ref);
  EXPECT_EQ(models[0]["FromHost"], 2) << inference.dump();
  EXPECT_EQ(models[0]["FromVM"], 2) << inference.dump();
  std::map<std::string, std::pair<int, int>> agents;
  for (const auto& a : inference["llama.cpp"]["UserAgents"]) {
    agents[a["UserAgent"].get<std::string>()] = {a.value("FromHost", 0), a.value("FromVM", 0)};
  }
  EXPECT_EQ(agents, (std::map<std::string, std::pair<int, int>>{
                        {"pipe-client", {1, 0}}, {"host-client", {1, 0}}, {"vm-client", {0, 2}}}))
      << inference.dump();
  EXPECT_EQ(inference["models"]["Models"][0]["Pulls"], 1) << inference.dump();

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out_;
}

}  // namespace
}  // namespace norvak
