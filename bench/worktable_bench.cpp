// worktable's answers as the UI waits for them, each beside its floor in the same run:
// - the list of 1,000 environments through "GET /devenvironments/list" on worktable's pipe,
//   beside decoding the store's data.json alone;
// - an environment created from a small repository until its Compose project runs, through the
//   routes on podman, beside the same done by hand: `git clone` of the repository, then
//   podman-compose's `up -d` of its project on the same engine.
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_stats.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/gitcredentials/clone_testing.h"
#include "worktable/pkg/linguist/linguist.h"
#include "worktable/pkg/linguist/linguist_testing.h"
#include "worktable/pkg/manager/engine_socket_testing.h"
#include "worktable/pkg/server/server.h"
#include "worktable/pkg/socket/socket.h"
#include "worktable/pkg/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace wt = norvak::worktable;
using norvak::base::Error;

[[noreturn]] void fail(const std::string& step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.Message().c_str());
  std::abort();
}

// worktable's server on its pipe in a folder of its own, over a store folder.
struct served {
  norvak::platform::testing::TempDir dir;
  norvak::platform::testing::ScopedEnv env;
  std::unique_ptr<wt::server::Server> server;
  std::unique_ptr<norvak::netconn::SocketListener> listener;
  std::string socket;
  norvak::base::Task serving;

  explicit served(const std::string& storeDir) {
    env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
    auto srv = wt::server::New(storeDir, {wt::server::WithSettingsDir(dir.Join("settings"))});
    if (!srv) fail("the server", srv.error());
    server = std::move(*srv);
    auto l = wt::socket::ListenOn("unix:\\\\.\\pipe\\norvakDevEnvApiServer");
    if (!l) fail("the pipe", l.error());
    listener = std::move(*l);
    socket = *norvak::platform::PipeSocketPath("\\\\.\\pipe\\norvakDevEnvApiServer");
    serving = norvak::base::Task("serve", [this] { server->Start(norvak::base::Context::Background(), *listener).IgnoreError(); });
  }
  ~served() {
    server->Stop().IgnoreError();  // the run is over
    serving.Join();
  }
};

// A client that keeps its connection to the pipe, as the UI's does.
norvak::httpclient::Client pipeClient(const std::string& socket) {
  auto t = std::make_shared<norvak::httpclient::Transport>();
  t->DialContext = [socket](const norvak::base::Context& ctx, const std::string&, const std::string&) {
    return norvak::httpclient::NetDialer()(ctx, "unix", socket);
  };
  norvak::httpclient::Client c;
  c.Transport = t;
  return c;
}

// The answer's body, or empty with the benchmark skipped.
std::string call(benchmark::State& state, norvak::httpclient::Client& c, const std::string& method,
                 const std::string& path, const std::string& body = "") {
  auto req = norvak::httpclient::NewRequestWithContext(norvak::base::Context::Background(), method,
                                                       "http://localhost/devenvironments" + path,
                                                       body.empty() ? nullptr : norvak::httpclient::StringBody(body));
  if (!req.ok()) return state.SkipWithError("no request"), "";
  if (!body.empty()) (*req)->Header.Set("Content-Type", "application/json");
  auto resp = c.Do(*req);
  if (!resp.ok() || (*resp)->StatusCode / 100 != 2) return state.SkipWithError(("the call failed: " + path).c_str()), "";
  auto text = norvak::httpclient::ReadAll(*(*resp)->Body);
  if (!text.ok() || (*resp)->Body->Close()) return state.SkipWithError("the answer was cut"), "";
  return *text;
}

// ---- The list of 1,000 environments.

struct listWorld {
  norvak::platform::testing::TempDir dir;
  std::string data;
  std::unique_ptr<served> server;
};

listWorld* listMade = nullptr;

listWorld& thousand() {
  static listWorld* w = listMade = [] {
    auto* made = new listWorld();
    std::vector<wt::devenvs::DevEnv> envs;
    for (int i = 0; i < 1000; ++i) {
      auto e = wt::devenvs::NewEnv("environment-" + std::to_string(i), wt::devenvs::kSourceGit);
      e.Repository = "https://git.example.com/team/project-" + std::to_string(i) + ".git";
      e.WorkingDir = made->dir.Join("store/" + e.Name);
      e.State.Status = "running";
      e.State.Reason = "running";
      e.CloningDate = e.CreationDate;
      envs.push_back(e);
    }
    auto data = norvak::base::json::Marshal(envs);
    if (!data) fail("the records", data.error());
    made->data = made->dir.Join("store/data.json");
    fs::create_directories(made->dir.Join("store"));
    std::ofstream(made->data) << *data;
    made->server = std::make_unique<served>(made->dir.Join("store"));
    return made;
  }();
  return *w;
}

void ListThousandEnvironmentsThroughTheRoute(benchmark::State& state) {
  listWorld& w = thousand();
  auto c = pipeClient(w.server->socket);
  for (auto _ : state) {
    const std::string answer = call(state, c, "GET", "/list");
    state.PauseTiming();
    // The check's document is freed before the clock runs again: its freeing was counted as the
    // route's time.
    const bool whole = [&] {
      auto doc = norvak::base::json::Any::parse(answer, nullptr, false);
      return doc.is_array() && doc.size() == 1000;
    }();
    if (!whole) return state.SkipWithError("the list is short");
    state.ResumeTiming();
  }
}

void DecodeThousandEnvironmentsFromTheDataFile(benchmark::State& state) {
  listWorld& w = thousand();
  for (auto _ : state) {
    auto text = norvak::base::ReadFile(w.data);
    if (!text) return state.SkipWithError("the data file did not read");
    auto envs = wt::store::DecodeData(*text);
    if (!envs || envs->size() != 1000) return state.SkipWithError("the data file did not decode");
  }
}

// The answer's encoding alone: the route's share beyond the decode.
void EncodeThousandEnvironments(benchmark::State& state) {
  listWorld& w = thousand();
  auto text = norvak::base::ReadFile(w.data);
  auto envs = text ? wt::store::DecodeData(*text) : text.error();
  if (!envs) return state.SkipWithError("the data file did not decode");
  for (auto _ : state) {
    auto out = norvak::base::json::Marshal(*envs);
    if (!out) return state.SkipWithError("the records did not encode");
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(ListThousandEnvironmentsThroughTheRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(DecodeThousandEnvironmentsFromTheDataFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(EncodeThousandEnvironments)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<5>);

// ---- An environment from a repository until its project runs.

namespace gt = wt::gitcredentials::testing;

// A /run of the process's own holding the engine's socket: entered first thing in main, before
// any task starts, so that every task of the process is in it (a task keeps the mount
// namespace it was started in).
norvak::platform::testing::TempDir* privateRun = nullptr;

struct createWorld {
  gt::CloneWorld clone;
  norvak::platform::testing::TempDir store;
  std::unique_ptr<served> server;
  ~createWorld() {
    server.reset();
    clone.engine.reset();
  }
};

// The clone world's repository gains a Compose project whose one service sleeps; the engine
// gets the language-detection image and its socket at /var/run/norvak.sock; the command line's
// compose runs on podman-compose.
createWorld* createMade = nullptr;

createWorld& creating() {
  static createWorld* w = createMade = [] {
    auto* made = new createWorld();
    if (!privateRun) fail("a /run of our own", Error::New("none was entered"));
    if (Error err = gt::SetUpCloneWorld(made->clone, NORVAK_GITHELPER_ROOTFS, NORVAK_GITRELAY_PATH)) fail("the world", err);
    auto& engine = *made->clone.engine;
    if (Error err = wt::manager::testing::BindEngineSocket(engine.Socket())) fail("the engine's socket", err);
    if (Error err = wt::linguist::testing::ImportDetectionImage(engine, NORVAK_LINGUIST_SCRIPT,
                                                                std::string(wt::linguist::kImage))) {
      fail("the detection image", err);
    }
    if (Error err = gt::UseEngineCommandLine(engine, made->clone.dir.Join("bin"), NORVAK_CLI_PATH, made->clone.env)) {
      fail("the command line", err);
    }
    const std::string work = made->clone.dir.Join("work");
    std::ofstream(work + "/compose-dev.yaml") << "services:\n  web:\n    image: " << wt::devenvs::kGitHelperImage
                                              << "\n    command: [\"sleep\", \"600\"]\n    stop_signal: SIGKILL\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-C", work, "add", "compose-dev.yaml"},
             {"-C", work, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "compose"},
             {"-C", work, "push", "-q", made->clone.dir.Join("srv/repo"), "HEAD:refs/heads/main"}}) {
      if (Error err = gt::run("git", args)) fail("the repository", err);
    }
    made->server = std::make_unique<served>(made->store.path());
    return made;
  }();
  return *w;
}

// The UI's event stream, read on a task of its own (its answer begins with the first event):
// the statuses of each environment as they come.
class events {
 public:
  explicit events(const std::string& socket) : client_(pipeClient(socket)) {
    auto [ctx, cancel] = norvak::base::WithCancel(norvak::base::Context::Background());
    cancel_ = cancel;
    reader_ = norvak::base::Task("events", [this, ctx = ctx] { read(ctx); });
  }
  ~events() {
    cancel_();  // the UI leaves
    reader_.Join();
  }
  // Waits for the environment's next status among the given; empty once the stream has ended.
  std::string Until(const std::string& name, const std::vector<std::string>& statuses) {
    std::unique_lock lock(mu_);
    for (;;) {
      for (; next_ < seen_.size(); ++next_) {
        const auto& [who, status] = seen_[next_];
        if (who == name && std::find(statuses.begin(), statuses.end(), status) != statuses.end()) {
          ++next_;
          return status;
        }
      }
      if (ended_) return "";
      cv_.wait(lock);
    }
  }

 private:
  void read(const norvak::base::Context& ctx) {
    auto req = norvak::httpclient::NewRequestWithContext(ctx, "GET", "http://localhost/devenvironments/events");
    auto resp = req.ok() ? client_.Do(*req) : req.error();
    std::string buf;
    char chunk[4096];
    while (resp.ok()) {
      auto n = (*resp)->Body->Read(chunk, sizeof chunk);
      if (!n.ok()) break;
      buf.append(chunk, *n);
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        if (buf.compare(0, 6, "data: ") != 0) continue;
        auto doc = norvak::base::json::Any::parse(buf.substr(6, nl - 6), nullptr, false);
        if (doc.is_discarded() || !doc["message"].is_object()) continue;
        std::lock_guard lock(mu_);
        seen_.emplace_back(doc["message"].value("name", ""), doc["message"].value("status", ""));
        cv_.notify_all();
      }
    }
    if (resp.ok()) (*resp)->Body->Close().IgnoreError();  // the stream has ended
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  norvak::httpclient::Client client_;
  norvak::base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> seen_;
  size_t next_ = 0;
  bool ended_ = false;
  norvak::base::Task reader_;
};

void CreateFromARepositoryUntilItsProjectRuns(benchmark::State& state) {
  createWorld& w = creating();
  auto c = pipeClient(w.server->socket);
  events followed(w.server->socket);
  static int n = 0;
  for (auto _ : state) {
    // The project's network is the machine's: named after the process, so that two runs at once
    // do not share one, and a killed run's goes when the next test engine starts.
    const std::string name = "bench-" + std::to_string(n++) + "-" + std::to_string(::getpid());
    call(state, c, "POST", "/", R"({"name":")" + name + R"(","url":")" + w.clone.Base() + R"(repo"})");
    if (state.error_occurred()) return;
    if (followed.Until(name, {"running", "error"}) != "running") return state.SkipWithError("the create failed");
    state.PauseTiming();
    // The removal (which waits for what is left of the job): the next round starts from nothing.
    call(state, c, "POST", "/" + name + "/remove");
    state.ResumeTiming();
  }
}

// The floor: the host's `git clone` of the same repository, then podman-compose's `up -d` of its
// project on the same engine.
void CloneAndComposeUpByHand(benchmark::State& state) {
  createWorld& w = creating();
  // The process's other tasks read the environment: the tool gets its variable alone.
  std::vector<std::string> env{"CONTAINER_HOST=" + w.clone.engine->Host()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  static int n = 0;
  for (auto _ : state) {
    const std::string name = "hand-" + std::to_string(n++) + "-" + std::to_string(::getpid());  // as above
    const std::string target = w.clone.dir.Join(name);
    if (gt::run("git", {"clone", "-q", "--", w.clone.Base() + "repo", target})) return state.SkipWithError("git clone failed");
    norvak::base::Command up("podman-compose", {"-p", name, "-f", target + "/compose-dev.yaml", "up", "-d"});
    up.Env = env;
    up.Stdout = up.Stderr = norvak::base::Stdio::Null();
    if (up.Run()) return state.SkipWithError("podman-compose up failed");
    state.PauseTiming();
    w.clone.engine->Run({"rm", "-f", "-t", "0", name + "_web_1"}).IgnoreError();  // the next round has its own
    w.clone.engine->Run({"network", "rm", name + "_default"}).IgnoreError();       // as above
    fs::remove_all(target);
    state.ResumeTiming();
  }
}

BENCHMARK(CreateFromARepositoryUntilItsProjectRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(CloneAndComposeUpByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (norvak::engineclient::enginetest::Available()) {
    privateRun = new norvak::platform::testing::TempDir();
    if (Error err = wt::manager::testing::EnterPrivateRun(privateRun->path())) fail("a /run of our own", err);
  }
  benchmark::RunSpecifiedBenchmarks();
  // The servers, the engine and what they made go before the process.
  delete createMade;
  delete listMade;
  wt::manager::testing::LeavePrivateRun();
  delete privateRun;
  benchmark::Shutdown();
  return 0;
}
