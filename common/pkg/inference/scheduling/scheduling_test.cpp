#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "common/pkg/inference/scheduling/scheduling.h"
#include "lodestow/gguf/gguf_testing.h"
#include "lodestow/gguf/model.h"
#include "lodestow/store/store.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::inference::scheduling {
namespace {

// A back-end served in this process: each runner an HTTP server on its socket that answers
// readiness (unless told not to) and holds chat answers until released.
class fakeBackend : public Backend {
 public:
  std::string Name() const override { return "llama.cpp"; }
  base::Error Install(const base::Context&) override { return {}; }
  void Run(const base::Context& ctx, const std::string& socket, const std::string& model, BackendMode mode,
           RunDone done) override {
    started++;
    auto l = platform::ListenUnix(socket, 0600, nullptr);
    if (!l.ok()) return done(l.error());
    auto st = std::make_shared<served>(std::move(*l));
    st->server.Add("GET", "/v1/models", [this](ipc::HTTPContext& c) {
      return ready ? c.JSON(200, "{}") : c.JSON(503, "{}");
    });
    st->server.Add("POST", "/v1/chat/completions", [this, model, mode](ipc::HTTPContext& c) {
      if (hold) (void)gate.Recv(c.Context());
      return c.Blob(200, "text/plain", model + " " + ModeString(mode) + " " + c.Path() + " " +
                                           c.RequestHeader().Get("Host"));
    });
    st->server.Add("POST", "/v1/embeddings", [model, mode](ipc::HTTPContext& c) {
      return c.Blob(200, "text/plain", model + " " + ModeString(mode));
    });
    st->server.Accept(*st->listener, [](const base::Error&) {});
    st->stop = base::EventLoop::Process().WhenDone("fake stop", ctx, [this, st, done] {
      st->server.Shutdown(base::Context::Background()).IgnoreError();
      st->listener->Close().IgnoreError();
      stopped++;
      done({});
      (void)st->stop.Reset();
    });
  }
  struct served {
    explicit served(std::unique_ptr<netconn::SocketListener> l) : listener(std::move(l)) {}
    std::unique_ptr<netconn::SocketListener> listener;
    ipc::HTTPServer server{base::Context::Background(), "fake runner"};
    base::LoopRegistration stop;
  };
  std::atomic<int> started{0}, stopped{0};
  std::atomic<bool> ready{true}, hold{false};
  base::Channel<int> gate{16};
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lodestow::gguf::testing::Write(dir.Join("m.gguf"));
    auto s = lodestow::store::LocalStore::New(dir.Join("models")).value();
    ASSERT_FALSE(s->Write(*lodestow::gguf::NewModel(dir.Join("m.gguf")).value(), {"ns/m"}));
    mm = std::make_shared<models::Manager>(logger::Component("test"), nullptr, "test", dir.Join("models"));
  }
  void start(LoaderOptions o = {}) {
    o.socket = [this](int n) { return dir.Join("runner-" + std::to_string(n) + ".sock"); };
    sched = std::make_unique<Scheduler>(logger::Component("test"),
                                        std::map<std::string, std::shared_ptr<Backend>>{{"llama.cpp", backend}}, backend,
                                        mm, o);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    sched->Start(ctx, [this] { (void)drained.TrySend(1); });
    listener = platform::ListenUnix(dir.Join("api.sock"), 0600, nullptr).value();
    for (auto& r : sched->Routes()) server.Add(r.method, r.pattern, r.handler);
    server.Accept(*listener, [](const base::Error&) {});
  }
  void TearDown() override {
    if (sched) {
      stop();
      (void)drained.Recv();
      server.Shutdown(base::Context::Background()).IgnoreError();
    }
  }
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    base::Command c("curl", {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--unix-socket", dir.Join("api.sock"), "--data-binary",
                             "@-", "http://localhost" + path});
    auto in = c.StdinPipe().value();
    std::string out;
    c.Stdout = base::Stdio::Capture(&out);
    EXPECT_FALSE(c.Start());
    std::thread feed([&] {
      in->Write(body).IgnoreError();
      in->Close().IgnoreError();
    });
    c.Wait().IgnoreError();
    feed.join();
    const auto nl = out.rfind('\n');
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }

  platform::testing::TempDir dir;
  std::shared_ptr<fakeBackend> backend = std::make_shared<fakeBackend>();
  std::shared_ptr<models::Manager> mm;
  std::unique_ptr<Scheduler> sched;
  base::Context ctx;
  base::CancelFunc stop;
  base::Channel<int> drained{1};
  std::unique_ptr<netconn::SocketListener> listener;
  ipc::HTTPServer server{base::Context::Background(), "test"};
};

TEST_F(SchedulerTest, AnswersTheRequestsItCannotServe) {
  start();
  const std::string body = R"({"model":"ns/m"})";
  struct Case {
    std::string path, body;
    int status;
    std::string want;
  } cases[] = {
      {"/engines/v1/chat/completions", "{}", 400, "model is required\n"},
      {"/engines/v1/chat/completions", "not json", 400, "invalid request\n"},
      {"/engines/ollama/v1/embeddings", body, 404, "backend not found\n"},
      {"/engines/v1/chat/completions", R"({"model":"ns/absent"})", 404,
       "error while getting model: model not found\n"},
      {"/engines/v1/chat/completions", std::string(kMaxRequestBytes + 1, ' '), 400, "request too large\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), std::make_pair(c.status, c.want)) << c.path;
  // Exactly the limit is read (and then found to name no stored model).
  const std::string absent = R"({"model":"ns/absent"})";
  EXPECT_EQ(post("/engines/v1/chat/completions", absent + std::string(kMaxRequestBytes - absent.size(), ' ')).first,
            404);
  // The runner sees its own path and the host "localhost".
  EXPECT_EQ(post("/engines/llama.cpp/v1/chat/completions", body),
            std::make_pair(200, std::string("ns/m completion /v1/chat/completions localhost")));
}

TEST_F(SchedulerTest, SharesARunnerAndEvictsItForAnotherModeOnceItIsFree) {
  start();
  backend->hold = true;
  const std::string body = R"({"model":"ns/m"})";
  std::pair<int, std::string> a, b, e;
  std::thread ta([&] { a = post("/engines/v1/chat/completions", body); });
  std::thread tb([&] { b = post("/engines/v1/chat/completions", body); });
  const runnerKey key{"llama.cpp", "ns/m", BackendMode::Completion};
  while (sched->Loader().referencesOf(key) != 2) std::this_thread::yield();
  EXPECT_EQ(backend->started.load(), 1);
  // Embedding mode needs a runner of its own; the budget of one makes it wait for both.
  std::thread te([&] { e = post("/engines/v1/embeddings", body); });
  (void)backend->gate.TrySend(1);
  (void)backend->gate.TrySend(1);
  ta.join();
  tb.join();
  te.join();
  EXPECT_EQ(a.first, 200);
  EXPECT_EQ(b.first, 200);
  EXPECT_EQ(e, std::make_pair(200, std::string("ns/m embedding")));
  EXPECT_EQ(backend->started.load(), 2);
  EXPECT_EQ(backend->stopped.load(), 1);
  EXPECT_EQ(sched->Loader().referencesOf(key), -1);
}

TEST_F(SchedulerTest, EvictsARunnerIdleForFiveMinutesOnItsClock) {
  std::atomic<int64_t> now{base::UnixNano(base::Now())};
  start({.now = [&] { return base::FromUnixNano(now.load()); }});
  ASSERT_EQ(post("/engines/v1/chat/completions", R"({"model":"ns/m"})").first, 200);
  auto& l = sched->Loader();
  l.lockUnconditionally();
  EXPECT_EQ(l.idleCheckDuration(), std::chrono::milliseconds(300100));
  now += std::chrono::nanoseconds(std::chrono::seconds(300)).count();
  EXPECT_EQ(l.evict(true), 1u);  // at exactly 300 s it stays
  EXPECT_EQ(l.idleCheckDuration(), std::chrono::milliseconds(100));
  now += std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();
  EXPECT_EQ(l.evict(true), 0u);
  EXPECT_LT(l.idleCheckDuration(), base::Duration(0));
  l.unlock();
  EXPECT_EQ(backend->stopped.load(), 1);
}

TEST_F(SchedulerTest, GivesUpOnARunnerThatNeverGetsReady) {
  backend->ready = false;
  start({.readinessAttempts = 3, .readinessInterval = std::chrono::milliseconds(10)});
  EXPECT_EQ(post("/engines/v1/chat/completions", R"({"model":"ns/m"})"),
            std::make_pair(500, std::string("unable to load runner: error waiting for runner to be ready: "
                                            "inference backend took too long to initialize\n")));
  EXPECT_EQ(backend->stopped.load(), 1);
}

TEST_F(SchedulerTest, DrainsAfterTheLastRequestInUse) {
  start();
  backend->hold = true;
  std::pair<int, std::string> a;
  std::thread ta([&] { a = post("/engines/v1/chat/completions", R"({"model":"ns/m"})"); });
  const runnerKey key{"llama.cpp", "ns/m", BackendMode::Completion};
  while (sched->Loader().referencesOf(key) != 1) std::this_thread::yield();
  stop();
  EXPECT_FALSE(drained.TryRecv().has_value());
  (void)backend->gate.TrySend(1);
  ta.join();
  (void)drained.Recv();
  (void)drained.TrySend(1);  // for TearDown
  EXPECT_EQ(backend->stopped.load(), 1);
  EXPECT_EQ(post("/engines/v1/chat/completions", R"({"model":"ns/m"})"),
            std::make_pair(500, std::string("unable to load runner: backend loading disabled\n")));
}

}  // namespace
}  // namespace norvak::inference::scheduling
