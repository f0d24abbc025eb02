// Small collaborators of the resource saver for its tests: settings in memory, a recording
// dispatcher, pause handler and engines, and an engine handler that answers the cache's calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "common/cmd/corehost/internal/idle/monitor.h"

namespace norvak::corehost::idle {

// Waits, bounded, for pred; fails with what was awaited.
inline void waitFor(const std::function<bool()>& pred, const std::string& what,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The condition is tested before the clock, so one that already holds passes at once.
    // ASSERT_LT returns from waitFor only: the calling test is marked failed but runs on unless it
    // checks HasFatalFailure.
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Holds one settings value and one change callback; a second OnChanges replaces the first. Tests
// may write s directly before a monitor runs, and go through Change afterwards so that the
// callback hears of it.
class memorySettings : public component::Settings<idleSettings> {
 public:
  void EndNotify() override {}
  idleSettings Get() override {
    readers++;  // before the lock: a reader held up by a change is counted
    std::lock_guard l(m);
    return s;
  }
  idleSettings GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<idleSettings>> Notify() override { return notify; }
  void OnChanges(component::ChangeCallback<idleSettings> cb) override {
    std::lock_guard l(m);
    callback = std::move(cb);
  }
  void Change(const std::function<void(idleSettings&)>& edit) {
    component::ChangeCallback<idleSettings> cb;
    idleSettings before, after;
    {
      // The edit and both snapshots are made under the lock, so edit must not call Get, which
      // takes the same mutex. The callback runs after the lock is released and may call Get.
      std::lock_guard l(m);
      before = s;
      edit(s);
      after = s;
      cb = callback;
    }
    if (cb) cb(before, after);
  }

  std::mutex m;
  std::atomic<int> readers{0};
  idleSettings s;
  component::ChangeCallback<idleSettings> callback;
  std::shared_ptr<base::Channel<idleSettings>> notify = std::make_shared<base::Channel<idleSettings>>(1);
};

// Records calls by name; a name in `failures` fails with that text.
class recorder {
 public:
  base::Error call(const std::string& name) {
    std::lock_guard l(m);
    // The call is recorded before the failure is looked up, so a call that fails still shows in
    // taken() and count().
    calls.push_back(name);
    auto it = failures.find(name);
    return it == failures.end() ? base::Error{} : base::Error::New(it->second);
  }
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    // Hands over the record and leaves it empty, so count() starts from zero again too.
    return std::exchange(calls, {});
  }
  int count(const std::string& name) {
    std::lock_guard l(m);
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }
  void fail(const std::string& name, const std::string& text) {
    std::lock_guard l(m);
    // The failure lasts for all later calls of that name until another text replaces it.
    failures[name] = text;
  }
  std::mutex m;
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;
};

class fakePause : public PauseHandler, public recorder {
 public:
  base::Error DoIdlePause(const base::Context&) override { return call("pause"); }
  base::Error Unpause(const base::Context&) override { return call("unpause"); }
  // There is no error to return here, so a failure set for either name has no effect beyond the
  // record.
  void SetIdleShutdown(bool stopped) override { call(stopped ? "shutdown on" : "shutdown off").IgnoreError(); }
};

class fakeEngines : public engines::API, public recorder {
 public:
  base::Error CleanupEngine(const base::Context&, bool, bool, bool) override { return call("cleanup"); }
  base::Error DeleteDisk(const base::Context&) override { return call("delete disk"); }
  base::Error Restart(const base::Context&) override { return call("restart"); }
  base::Error RestartWithCallback(const base::Context& ctx,
                                  const std::function<base::Error(const base::Context&)>& cb) override {
    // The callback runs only if the restart itself was not told to fail; its error then becomes
    // the result.
    if (auto err = call("restart with callback")) return err;
    return cb(ctx);
  }
  base::Error Start(const base::Context&) override { return call("start"); }
  std::string State() override { return "running"; }
  base::Error Stop(const base::Context&) override { return call("stop"); }
  base::Error SwitchEngine(const base::Context&, const std::string& kind) override { return call("switch " + kind); }
};

class recordingDispatcher : public events::Dispatcher {
 public:
  base::Error PushEvent(events::Event event) override {
    std::lock_guard l(m);
    // Only the Idle field is kept, in order of arrival, and states() returns a copy without
    // clearing it.
    idleStates.push_back(event.Idle);
    return {};
  }
  void Subscribe(std::shared_ptr<events::EventListener>) override {}
  std::vector<std::string> states() {
    std::lock_guard l(m);
    return idleStates;
  }
  std::mutex m;
  std::vector<std::string> idleStates;
};

// Answers the engine-API calls the cache records: one container, one image, no volumes,
// networks or plugins.
inline void engineAnswers(proxy::ResponseWriter& w, proxy::Request& r) {
  // The paths are compared whole, version included. Anything else gets its own path back:
  // /v1.43/info is answered with {"answer":"/v1.43/info"}.
  std::string body;
  if (r.Path == "/v1.43/containers/json") body = R"([{"Id":"c0ffee1234","Names":["/web"]}])";
  else if (r.Path == "/v1.43/images/json") body = R"([{"Id":"sha256:abcdef0123456789"}])";
  else if (r.Path == "/v1.43/volumes") body = R"({"Volumes":[]})";
  else if (r.Path == "/v1.43/networks" || r.Path == "/v1.43/plugins") body = "[]";
  else body = R"({"answer":")" + r.Path + R"("})";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body.data(), body.size()).IgnoreError();
}

// An engine that sends one event per forwarding and holds the stream until it is cancelled.
struct heldEngine {
  std::mutex m;
  std::vector<std::string> queries;
  void serve(proxy::ResponseWriter& w, proxy::Request& r) {
    {
      // The lock covers only the record; held through the wait below, it would block forwarded()
      // until the request was cancelled.
      std::lock_guard l(m);
      queries.push_back(r.RawQuery);
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    std::string ev = R"({"status":"start"})" "\n";
    w.Write(ev.data(), ev.size()).IgnoreError();
    r.Ctx.Wait();
  }
  size_t forwarded() {
    std::lock_guard l(m);
    return queries.size();
  }
};

// A monitor over the fakes, running until the fixture ends.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings->s.UseResourceSaver = true;
    settings->s.WslEngineEnabled = true;
    settings->s.AutoPauseTimeoutSeconds = 1;
    cache->SetNorvak(engineAnswers);
  }
  void TearDown() override {
    // The cancel comes first because Join waits for Run to return, and the fixture lets go of the
    // monitor only after its runner has ended. The fresh context leaves the members usable again.
    cancel();
    runner.Join();
    monitor.reset();
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  void start() {
    Dependencies deps;
    deps.pauseHandler = pause;
    deps.engines = engines;
    deps.cache = cache;
    deps.dispatcher = dispatcher;
    deps.settings = settings;
    // This path and the failing cpuTimes keep the tests apart from a real balloon service and real
    // process figures.
    deps.balloonPipe = "/nonexistent/norvakVirtualization";
    deps.cpuTimes = [] { return base::Result<processes::PsOutput>(base::Error::New("no VM process")); };
    monitor = std::make_shared<Monitor>(std::move(deps));
    // Initialize comes before Run; if it fails, the assertion leaves start() and no runner is
    // started.
    ASSERT_FALSE(monitor->Initialize());
    runner = base::Task("idle monitor test", [this] { EXPECT_FALSE(monitor->Run(ctx)); });
  }
  void boot() {
    events::Event ev;
    ev.Norvak = "running";
    // Needs a monitor, so start() or the test's own set-up comes first.
    ASSERT_FALSE(monitor->HandleEvent(ev));
  }
  handlers::idle::Status status() { return monitor->GetStatus(base::Context::Background()); }
  void waitReduced() {
    waitFor([&] { return status().Reduced; }, "the VM to be reduced");
  }

  // These are shared with the monitor, so a test can set failures and read records while it runs.
  std::shared_ptr<memorySettings> settings = std::make_shared<memorySettings>();
  std::shared_ptr<fakePause> pause = std::make_shared<fakePause>();
  std::shared_ptr<fakeEngines> engines = std::make_shared<fakeEngines>();
  std::shared_ptr<apicache::Cache> cache = std::make_shared<apicache::Cache>();
  std::shared_ptr<recordingDispatcher> dispatcher = std::make_shared<recordingDispatcher>();
  std::shared_ptr<Monitor> monitor;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task runner;

 public:
  MonitorTest() { std::tie(ctx, cancel) = base::WithCancel(base::Context::Background()); }
};

// A writer that keeps what a handler answered, for requests served in the test's own task.
class memoryWriter : public proxy::ResponseWriter {
 public:
  ::norvak::httpclient::Header& header() override { return h; }
  void WriteHeader(int code) override {
    std::lock_guard l(m);
    // The first status stands; later ones are ignored, and a Write or Flush with none set counts
    // as 200.
    if (!status) status = code;
  }
  base::Error Write(const char* data, size_t n) override {
    std::lock_guard l(m);
    if (!status) status = 200;
    body.append(data, n);
    return {};
  }
  base::Error Flush() override {
    std::lock_guard l(m);
    flushed++;
    if (!status) status = 200;
    return {};
  }
  base::Result<proxy::Hijacked> Hijack() override { return base::Error::New("no"); }
  void Abort() override {}
  std::string text() {
    std::lock_guard l(m);
    return body;
  }
  int code() {
    std::lock_guard l(m);
    return status;
  }

  // Guards status, flushed and body, but not the headers, which header() hands out by reference.
  std::mutex m;
  ::norvak::httpclient::Header h;
  int status = 0;
  int flushed = 0;
  std::string body;
};

inline proxy::Request newRequest(const std::string& method, const std::string& path, const std::string& query = "") {
  proxy::Request r;
  r.Method = method;
  r.Path = path;
  r.RawQuery = query;
  // With path /events and query since=0 this is /events?since=0; without a query no question mark
  // is added. The contexts are left for the test to set where it needs them.
  r.RequestURI = query.empty() ? path : path + "?" + query;
  r.Body = ::norvak::httpclient::StringBody("");
  return r;
}

}  // namespace norvak::corehost::idle
