/*
 * Runs the real server on a pipe in a temporary folder, with a fake manager behind it, and checks
 * what comes back over HTTP. The fixture hands the fake to the server through an option and keeps
 * a raw pointer to it, so a test can compare the recorded calls with the answers. A second fake
 * collects usage events, which arrive after the answers and so have to be waited for. Both fakes
 * are called from the server's threads while the test reads them, hence their mutexes. The last
 * test needs no server and tries the listener alone.
 */
#include "worktable/pkg/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/panic.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/http_server.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/socket/socket.h"
#include "worktable/pkg/server/server_testing.h"
#include "worktable/pkg/store/store.h"

namespace norvak::worktable::server {
namespace {

// The fake's name lookup knows only "myproject", so a 64-character identifier that reaches a
// manager call got there without being resolved as a name. The upper-case one shows that its
// letters are passed on unchanged.
const std::string kID(64, 'a');
const std::string kUpperID(64, 'B');

// The manager as the handlers see it: a known environment "myproject" with the identifier kID,
// each call recorded as one line.
class fakeManager : public manager::Manager {
 public:
  // Returns a copy made under the lock, since the server may record another call while the test
  // looks at the list.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Error Configure(const base::Context&, const std::string& id) override { return call("Configure " + id); }
  base::Result<manager::Summaries> ContainersList(const base::Context&, const std::string& id) override {
    // The call is recorded before it is refused, so a test sees it in the failing case too.
    if (base::Error err = call("ContainersList " + id)) return err;
    engineclient::api::types::container::Summary s;
    s.ID = "c1";
    return manager::Summaries{s};
  }
  base::Result<devenvs::DevEnv> Create(const base::Context& ctx, const manager::CreateRequest& req) override {
    // Fields are joined by bars in a fixed order, with "ide" standing for a true flag. An empty
    // body therefore gives "Create |||||", and a request with only the name "taken" gives "Create
    // taken|||||".
    record("Create " + req.Name + "|" + req.URL + "|" + req.Path + "|" + req.Image + "|" +
           (req.OpenIDE ? "ide" : "") + "|" + req.BaseImage);
    // The two refusals differ in kind: a wrapped store error, which the table expects as 409 with
    // its whole text, and a plain error, which it expects as 500.
    if (req.Name == "taken") return base::Wrap(store::ErrEnvironmentAlreadyExists, "adding taken");
    if (req.Name == "boom") return base::Error::New("engine down");
    // Writes into the event that travels with the request's context. The usage event test looks
    // for this value to prove that a handler's addition is sent.
    if (auto event = analytics::CurrentEvent(ctx)) (*event)->EnvID = "env-of-create";
    devenvs::DevEnv env;
    env.ID.value = kID;
    env.Name = req.Name;
    return env;
  }
  base::Result<std::vector<devenvs::DevEnv>> List(const base::Context&) override {
    record("List");
    return std::vector<devenvs::DevEnv>{};
  }
  base::Error Logs(const base::Context&, progress::Progress& stream, const std::string& id) override {
    record("Logs " + id);
    // One line is sent before the failure, so the answer has already begun with status 200. The
    // error can then only appear as a last record in the stream, marked "error":true.
    if (base::Error err = stream.Send(events::Event{id, "logging", "line one", "myproject"})) return err;
    return base::Error::New("log gone");
  }
  base::Result<std::string> LookupIDByName(const base::Context&, const std::string& name) override {
    record("Lookup " + name);
    // The comparison is exact, so the table's "MyProject" case passes only if the name was put in
    // lower case before it came here.
    if (name == "myproject") return kID;
    return base::Wrap(store::ErrNotFound, "looking up " + name);
  }
  base::Result<manager::Metrics> GetMetrics(const base::Context&) override {
    manager::Metrics m;
    m.ComposeDevenvs = 2;
    return m;
  }
  base::Error OpenFolder(const base::Context&, const std::string& id) override { return call("OpenFolder " + id); }
  // The line ends in " +event" when the context carries a usage event, which lets a test tell the
  // request's own context from a separate one.
  base::Error OpenIDE(const base::Context& ctx, const std::string& editor, const std::string& id,
                      const std::string& service) override {
    // Its own context: no usage event of the request.
    record(std::string("OpenIDE ") + editor + " " + id + " " + service + (analytics::CurrentEvent(ctx) ? " +event" : ""));
    return {};
  }
  base::Error Remove(const base::Context&, const std::string& id) override { return call("Remove " + id); }
  base::Error RenameContainer(const base::Context&, const std::string& oldName, const std::string& newName) override {
    return call("Rename " + oldName + " " + newName);
  }
  base::Error Start(const base::Context&, const std::string& id) override { return call("Start " + id); }
  base::Error StartService(const base::Context&, const std::string& id, const std::string& service) override {
    return call("StartService " + id + " " + service);
  }
  base::Error Stop(const base::Context&, const std::string& id) override {
    record("Stop " + id);
    // Leaves by a panic instead of an error, to drive the server's recovery step. The table
    // expects a 500 with the generic message for it.
    base::ThrowPanic("stop exploded");
  }
  base::Error UpdateEnvStatus(const std::string&, const std::string&, const std::string&) override { return {}; }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  // Known identifiers succeed; any other is the store's not-found.
  base::Error call(const std::string& line) {
    record(line);
    // The identifier is searched for in the whole recorded line, so "Start " followed by 64 times
    // "f" is not found. Renaming passes container names and no identifier, so it is let through by
    // its prefix.
    if (base::Contains(line, kID) || base::Contains(line, kUpperID) || base::HasPrefix(line, "Rename")) return {};
    return base::Wrap(store::ErrNotFound, "reading");
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class recordingClient : public analytics::Client {
 public:
  void Track(const base::Context& ctx, const analytics::DevEnvsEvent& e) override {
    // A real client's send takes a while, by which time the UI has its answer and has gone.
    if (slowSend) ctx.WaitFor(std::chrono::milliseconds(300));
    // Counts sends whose context had already ended. It runs before the lock is taken, which is why
    // the counter is atomic.
    if (ctx.IsDone()) cancelled++;
    auto final = analytics::FinalEvent(ctx, e);
    std::lock_guard lock(mu_);
    events.push_back(final);
    cv_.notify_all();
  }
  // An event is tracked once its answer is out: the last one may still be on its way.
  std::vector<analytics::DevEnvsEvent> taken(size_t n) {
    // Waits up to five seconds for at least n events, and returns at once if they are already
    // there. On a timeout it returns what has come, so the caller has to check the size.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
    return events;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<analytics::DevEnvsEvent> events;
  std::atomic<bool> slowSend{false};
  std::atomic<int> cancelled{0};
};

// The server on a pipe of its own, with the fake manager; curl plays the UI.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the server is built and the pipe opened, so that the socket lands in this test's
    // own folder.
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    auto owned = std::make_unique<fakeManager>();
    // Taken before ownership moves on. The server owns the fake from then on, so the pointer is
    // good only while the server lives.
    manager_ = owned.get();
    // A std::function must be copyable and a unique_ptr is not, so the fake sits in a shared slot
    // that the lambdas can copy. The first use empties the slot, which suits a server that makes
    // its manager once.
    auto slot = std::make_shared<std::unique_ptr<fakeManager>>(std::move(owned));
    auto srv = New(dir_.Join("store"), {WithAnalytics(client_), WithSettingsDir(dir_.Join("settings")),
                                        [slot](Settings& st) -> base::Error {
                                          // Replaces manager::New, so the options the server has
                                          // gathered for a manager are dropped and no real one is
                                          // made.
                                          st.newManager = [slot](std::vector<manager::Opt>)
                                              -> base::Result<std::unique_ptr<manager::Manager>> {
                                            return std::unique_ptr<manager::Manager>(std::move(*slot));
                                          };
                                          return {};
                                        }});
    // A failed assertion in SetUp keeps the test body from running, so no test uses a server that
    // was not built.
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    pipe_.Serve(std::move(*srv));
    socket_ = pipe_.socket;
  }

  testing::Answer request(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& type = "application/json") {
    return pipe_.Request(method, path, body, type);
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<recordingClient> client_ = std::make_shared<recordingClient>();
  fakeManager* manager_ = nullptr;
  // Declared after the folder, the environment and the client, and therefore destroyed before
  // them.
  testing::ServedPipe pipe_;
  std::string socket_;
};

// All cases run in order against one server, so the recorded calls pile up and each case looks
// only at what it added. The same not-found error gives 500 from "start" but 404 from
// "folder/open", because the mapping depends on the route. The letter case of the keys counts too:
// "boom" expects "Message" while "taken" expects "message". A wrong method on a known path, PUT on
// "list", expects 404 and not 405.
TEST_F(ServerTest, RoutesAnswerWithTheirStatusesBodiesAndManagerCalls) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // the whole body; "*" followed by text: the body contains it
    std::string call;    // the manager's last call; empty: none recorded by this request
  };
  const std::string id = kID;
  const std::vector<Case> cases = {
      {"POST", "/devenvironments/", R"({"name":"web","url":"https://h/o/r","path":"/src","open_ide":true,"base_image":"b"})",
       201, "*\"name\":\"web\"", "Create web|https://h/o/r|/src||ide|b"},
      {"POST", "/devenvironments/", "", 201, "*\"id\":", "Create |||||"},
      {"POST", "/devenvironments/", "{bad", 400, "*{\"Message\":", ""},
      {"POST", "/devenvironments/", R"({"name":"taken"})", 409, "{\"message\":\"adding taken: environment already exists\"}",
       "Create taken|||||"},
      {"POST", "/devenvironments/", R"({"name":"boom"})", 500, "{\"Message\":\"engine down\"}", "Create boom|||||"},
      {"GET", "/devenvironments/list", "", 200, "[]", "List"},
      {"GET", "/devenvironments/metrics", "", 200, "*\"devenvs_compose\":2,", ""},
      {"GET", "/devenvironments/baseImages?languages=go&languages=JAVA", "", 200,
       "[{\"language\":\"Go\",\"base_image\":\"norvak/dev-environments-go:stable-1\"},"
       "{\"language\":\"Java\",\"base_image\":\"norvak/dev-environments-java:stable-1\"}]",
       ""},
      {"GET", "/devenvironments/baseImages?languages=cobol", "", 200, "[]", ""},
      {"GET", "/devenvironments/settings", "", 200, "{\"settings\":{}}", ""},
      {"POST", "/devenvironments/settings/ide", "{bad", 400, "*{\"message\":", ""},
      {"POST", "/devenvironments/settings/ide", R"({"editor":"nosuch"})", 404,
       "{\"message\":\"nosuch is not installed on the computer\"}", ""},
      {"GET", "/devenvironments/myproject/containers", "", 200, "*\"Id\":\"c1\"", "ContainersList " + id},
      {"GET", "/devenvironments/MyProject/containers", "", 200, "*\"Id\":\"c1\"", "ContainersList " + id},
      {"GET", "/devenvironments/" + std::string(64, 'f') + "/containers", "", 404, "{\"message\":\"Not Found\"}",
       "ContainersList " + std::string(64, 'f')},
      {"POST", "/devenvironments/" + kUpperID + "/start", "", 200, "", "Start " + kUpperID},
      {"POST", "/devenvironments/" + std::string(64, 'f') + "/start", "", 500, "{\"Message\":\"reading: not found\"}",
       "Start " + std::string(64, 'f')},
      {"POST", "/devenvironments/nosuch/start", "", 404, "{\"message\":\"Not Found\"}", "Lookup nosuch"},
      {"POST", "/devenvironments/myproject/stop", "", 500, "{\"message\":\"Internal Server Error\"}", "Stop " + id},
      {"POST", "/devenvironments/myproject/remove", "", 200, "", "Remove " + id},
      {"POST", "/devenvironments/myproject/configure", "", 200, "", "Configure " + id},
      {"POST", "/devenvironments/myproject/share", "", 410,
       "{\"error\":\"sharing dev envs is not supported by this version of Norvak Desktop\"}", "Lookup myproject"},
      {"POST", "/devenvironments/nosuch/share", "", 404, "{\"message\":\"Not Found\"}", "Lookup nosuch"},
      {"GET", "/devenvironments/myproject/logs", "", 200,
       "data: {\"message\":{\"id\":\"" + id + "\",\"status\":\"logging\",\"message\":\"line one\",\"name\":\"myproject\"},"
       "\"error\":false}\n\ndata: {\"message\":\"log gone\",\"error\":true}\n",
       "Logs " + id},
      {"GET", "/devenvironments/nosuch/logs", "", 404, "{\"message\":\"Not Found\"}", "Lookup nosuch"},
      {"POST", "/devenvironments/myproject/ide/open", R"({"containerRef":"web","editor":"vscode"})", 200, "",
       "OpenIDE vscode " + id + " web"},
      {"POST", "/devenvironments/myproject/ide/open", "[1", 400, "*{\"message\":", "Lookup myproject"},
      {"POST", "/devenvironments/myproject/folder/open", "", 200, "", "OpenFolder " + id},
      {"POST", "/devenvironments/" + std::string(64, 'f') + "/folder/open", "", 404, "{\"message\":\"Not Found\"}",
       "OpenFolder " + std::string(64, 'f')},
      {"POST", "/devenvironments/myproject/service/web/start", "", 200, "", "StartService " + id + " web"},
      {"POST", "/devenvironments/Old_Name/rename", R"({"name":"new"})", 200, "", "Rename Old_Name new"},
      {"GET", "/devenvironments/no/such/route/here", "", 404, "{\"message\":\"Not Found\"}", ""},
      {"PUT", "/devenvironments/list", "", 404, "{\"message\":\"Not Found\"}", ""},
      {"GET", "/elsewhere", "", 404, "{\"message\":\"Not Found\"}", ""},
      {"GET", "/ping", "", 200, "*{\"serverTime\":", ""},
  };
  for (const auto& c : cases) {
    // Names the request in a failure's output, since the cases share the same assertions.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Compared with the count after the request, this shows whether the request reached the
    // manager at all.
    const size_t before = manager_->calls().size();
    const testing::Answer a = request(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    // The star is cut off and the rest searched for in the body, for answers with parts that vary
    // or matter less, such as the server's time or a parser's message.
    if (base::HasPrefix(c.answer, "*")) {
      EXPECT_TRUE(base::Contains(a.body, c.answer.substr(1))) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
    const auto calls = manager_->calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << calls.back();
    } else {
      // Must hold before back() is read, which is undefined on an empty list. Only the last call
      // is compared, so the lookup that comes before "Start" or "Remove" for a name is not checked
      // here.
      ASSERT_GT(calls.size(), before);
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  // A panicking handler does not end the server: it answers the next request.
  EXPECT_EQ(request("GET", "/devenvironments/list").status, 200);
}

// Six requests are sent and four events expected: the two GETs for "list" and "settings" are on
// the skip list. The create that works, the start, the create that fails and the unknown path
// remain.
TEST_F(ServerTest, RequestsOffTheSkipListBecomeUsageEvents) {
  // The delay makes each send outlast its request, so a send tied to the request's context would
  // show up in the cancelled count below.
  client_->slowSend = true;
  request("GET", "/devenvironments/list");
  request("GET", "/devenvironments/settings");
  request("POST", "/devenvironments/", R"({"name":"web"})");
  request("POST", "/devenvironments/myproject/start");
  request("POST", "/devenvironments/", R"({"name":"boom"})");
  request("GET", "/devenvironments/no/such");
  auto events = client_->taken(4);
  ASSERT_EQ(events.size(), 4u);
  // Each request's event leaves after its answer, so two may arrive in either order.
  auto find = [&](const std::string& route, int64_t status) -> const analytics::DevEnvsEvent* {
    // Returns a pointer into the local copy of the events, which stays unchanged for the rest of
    // the test.
    for (const auto& e : events) {
      if (e.Route == route && e.StatusCode == status) return &e;
    }
    // This marks the test as failed but lets it go on, so callers that read the event check for
    // null first.
    ADD_FAILURE() << "no event for " << route << " " << status;
    return nullptr;
  };
  // Routes are reported without the prefix, so the create request on "/devenvironments/" appears
  // as "/". The status tells it apart from the create that failed.
  const auto* created = find("/", 201);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->Action, "request");
  EXPECT_EQ(created->Method, "POST");
  EXPECT_EQ(created->UserAgent, "test-ui/1");
  EXPECT_EQ(created->EnvID, "env-of-create");  // what the handler added reaches the event
  EXPECT_EQ(created->ErrorHash, "");
  EXPECT_NE(find("/:id/start", 200), nullptr);
  const auto* failed = find("/", 500);
  ASSERT_NE(failed, nullptr);
  // The event carries a hash in place of the error's text. A request that succeeded has an empty
  // one, as checked above.
  EXPECT_EQ(failed->ErrorHash, analytics::Hash("engine down"));
  // The unknown path is reported under the catch-all's route and not under the path that was asked
  // for.
  EXPECT_NE(find("/*", 404), nullptr);
  EXPECT_EQ(client_->cancelled, 0) << "an event's send ended with its request";
}

TEST_F(ServerTest, OpeningTheEditorOutlivesTheRequestAndCarriesNoUsageEvent) {
  request("POST", "/devenvironments/myproject/ide/open", R"({"containerRef":"web"})");
  // The body names no editor, so two spaces stand where it would be. The missing " +event" at the
  // end shows that the request's usage event was not passed along.
  EXPECT_EQ(manager_->calls().back(), "OpenIDE  " + kID + " web");
}

TEST_F(ServerTest, SavedEditorSettingRoundTripsThroughTheFile) {
  // An editor the machine has: the stand-in's "code" on PATH.
  const std::string bin = dir_.Join("bin");
  std::filesystem::create_directories(bin);
  // The temporary stream closes the file at the end of this statement, so the script is complete
  // before it is made executable.
  std::ofstream(bin + "/code") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(bin + "/code", std::filesystem::perms::owner_all);
  // The folder goes in front so that this "code" is found first, and the old value is kept so that
  // other programs can still be found.
  env_.Set("PATH", bin + ":" + std::string(std::getenv("PATH")));
  EXPECT_EQ(request("POST", "/devenvironments/settings/ide", R"({"editor":"vscode"})").status, 200);
  // Before a save the table's case expects an empty settings object, so this value must come from
  // the request above.
  EXPECT_EQ(request("GET", "/devenvironments/settings").body, "{\"settings\":{\"preferredIDE\":\"vscode\"}}");
}

TEST_F(ServerTest, StoppingEndsAnOpenEventStream) {
  // The -N option turns off curl's output buffering. The events route keeps its answer open, so
  // curl does not end by itself.
  base::Command curl("curl", {"-sS", "-N", "--unix-socket", socket_, "http://localhost/devenvironments/events"});
  std::string out;
  curl.Stdout = base::Stdio::Capture(&out);
  curl.Stderr = base::Stdio::Capture(&out);
  // An error converts to true, so a false value here means that curl was started.
  ASSERT_FALSE(curl.Start());
  // The stream is open once the broker has its subscriber: a request after it is served.
  EXPECT_EQ(request("GET", "/devenvironments/list").status, 200);
  // Gives curl time to connect, as the request above does not prove that its stream is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(pipe_.server->Stop());
  // Polls for curl's exit before waiting on it, so a stream that stays open fails the test instead
  // of hanging it.
  ASSERT_TRUE(testmain::WaitUntil([&] { return testmain::ChildExited(curl.Pid()); })) << "the stream stayed open";
  curl.Wait().IgnoreError();  // curl reports the cut stream; that it returned is the point
  // The serving task has to end before its result is read on the next line.
  pipe_.serving.Join();
  // Start passes the closed error on as it is; turning it into success is left to StartServer,
  // which this test does not use.
  EXPECT_TRUE(base::Is(pipe_.served, ipc::ErrServerClosed)) << pipe_.served.Message();
}

TEST(ListenTest, ASecondServerOfThePipeIsRefusedAndUnknownSchemesToo) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  auto first = socket::ListenOn("unix:\\\\.\\pipe\\norvakDevEnvApiServer");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The first listener is still open here, so the same name must be refused. It is closed only at
  // the end for that reason.
  EXPECT_FALSE(socket::ListenOn("unix:\\\\.\\pipe\\norvakDevEnvApiServer").ok());
  // Only the "unix:" form is accepted in this test: another scheme and a text without one both
  // have to fail.
  EXPECT_FALSE(socket::ListenOn("tcp:127.0.0.1:1").ok());
  EXPECT_FALSE(socket::ListenOn("no-scheme").ok());
  (*first)->Close().IgnoreError();  // the test is over
}

}  // namespace
}  // namespace norvak::worktable::server
