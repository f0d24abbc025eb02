/*
 * Runs the IPC client against servers on named pipes in the same process and checks both ends of
 * each exchange. Most tests follow one path: register handlers on a server, serve it on a pipe,
 * call it through a client, then compare what the handlers captured, what the client returned, its
 * per-route counts and the captured log. Handlers run while the test's own thread waits in the
 * call, so captured values are read only after the call has returned. Where a server must fail, it
 * is replaced by one that hangs up, started late, stopped midway or left out.
 */
#include "common/pkg/ipc/client.h"

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/socket/socket.h"

namespace norvak::ipc {
namespace {

using testing::CapturedLog;
using testing::IPCTest;

// Has to stay above the 8 seconds that a call without answer may spend pinging, or the deadline
// could end a call before its second attempt.
constexpr auto kTimeout = std::chrono::seconds(20);

// Accepts connections on a pipe, reads one request from each, counts it and closes the
// connection without answering, as a server that dies mid-request does.
class DroppingServer {
 public:
  // Listens before the task starts, so a client made after this constructor finds the pipe there
  // already.
  explicit DroppingServer(const std::string& pipe) {
    auto ln = platform::ListenPipe(pipe);
    EXPECT_TRUE(ln.ok());
    listener_ = std::move(*ln);
    task_ = base::Task("dropping server", [this] {
      for (;;) {
        // The background context never ends this wait; only the listener's closing makes it fail,
        // and that ends the task.
        auto conn = listener_->Accept(base::Context::Background());
        if (!conn.ok()) return;
        char buf[4096];
        std::string got;
        // A request head can arrive in several reads, so they are gathered until the blank line
        // that ends it.
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = (*conn)->Read(buf, sizeof(buf));
          if (!n.ok()) break;
          got.append(buf, *n);
        }
        // Counted before `conn` goes out of scope and hangs up: a client that has seen the hang-up
        // finds its request in the count already.
        ++requests;
      }
    });
  }
  // Closing comes first because it makes the pending Accept fail; joining first would wait
  // forever.
  ~DroppingServer() {
    listener_->Close().IgnoreError();
    task_.Join();
  }
  // Raised on the task's thread and read on the test's.
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Task task_;
};

// Each hop adds a number to the session id it received. If the top client's id is x, its calls
// arrive at A as x-0 and x-1, and the two calls A makes while serving x-0 arrive at B as x-0-1 and
// x-0-2. A client's own numbers start at 0, those within a request at 1.
TEST_F(IPCTest, SessionIDsAcrossAChainOfCalls) {
  // client -> server A handler -> client -> server B
  std::mutex m;
  std::vector<std::string> seen_by_b;
  std::vector<std::string> seen_by_a;
  auto* b = MakeServer("b", "comp-b");
  b->GET("/leaf", [&](Session& s) {
    std::lock_guard lock(m);
    seen_by_b.push_back(s.Context().RequestHeader().Get("Desktop-Session-Id"));
    return s.OK();
  });
  ServePipe(*b, "chain-b");
  auto to_b = NewClient("comp-a", "//./pipe/chain-b", "b");

  auto* a = MakeServer("a", "comp-a");
  a->GET("/branch", [&](Session& s) {
    {
      // Released before the calls to B below: B's handler takes the same mutex while this handler
      // waits for its answer, so holding it would deadlock.
      std::lock_guard lock(m);
      seen_by_a.push_back(s.Context().RequestHeader().Get("Desktop-Session-Id"));
    }
    // The request's context carries the session id into the nested call; plain GET would not
    // inherit it and would number on the client's own id.
    if (auto err = to_b->GETWithContext(s.RequestContext(), "/leaf")) return s.Error(err);
    if (auto err = to_b->GETWithContext(s.RequestContext(), "/leaf")) return s.Error(err);
    return s.OK();
  });
  ServePipe(*a, "chain-a");
  auto top = NewClient("comp-top", "//./pipe/chain-a", "a");

  ASSERT_FALSE(top->GET("/branch", kTimeout));
  ASSERT_FALSE(top->GET("/branch", kTimeout));
  // A call outside any request numbers on the client's own id.
  ASSERT_FALSE(to_b->GET("/leaf", kTimeout));

  ASSERT_EQ(seen_by_a.size(), 2u);
  // Drops the two characters of "-0" and leaves the bare id of eight.
  const std::string x = seen_by_a[0].substr(0, seen_by_a[0].size() - 2);
  EXPECT_EQ(x.size(), 8u);
  EXPECT_EQ(seen_by_a[0], x + "-0");
  EXPECT_EQ(seen_by_a[1], x + "-1");
  ASSERT_EQ(seen_by_b.size(), 5u);
  EXPECT_EQ(seen_by_b[0], x + "-0-1");
  EXPECT_EQ(seen_by_b[1], x + "-0-2");
  EXPECT_EQ(seen_by_b[2], x + "-1-1");
  EXPECT_EQ(seen_by_b[3], x + "-1-2");
  EXPECT_EQ(seen_by_b[4].size(), 10u);
  // Still 0 after four earlier calls through `to_b`: those took their numbers from the requests
  // they were made in, not from the client's own count.
  EXPECT_EQ(seen_by_b[4].substr(8), "-0");
  // Counts belong to the client that made the call, so the calls to "/leaf" do not show here.
  EXPECT_EQ(top->Records(), (std::map<std::string, int64_t>{{"GET/branch", 2}}));
}

TEST_F(IPCTest, IdentityHeadersAndLogLines) {
  Header got;
  auto* server = MakeServer("ident", "comp-server");
  server->PUT("/thing", [&](Session& s) {
    got = s.Context().RequestHeader();
    return s.JsonResponse(std::map<std::string, int>{{"done", 1}});
  });
  ServePipe(*server, "ident");
  // Names the pipe with backslashes, where other tests use the "//./pipe/" form; both have to
  // reach the same server.
  auto client = NewClient("comp-client", R"(\\.\pipe\ident)", "ident-server");
  std::map<std::string, int> result;
  ASSERT_FALSE(client->PUT("/thing", kTimeout, std::map<std::string, int>{{"n", 2}}, &result));
  EXPECT_EQ(result["done"], 1);

  EXPECT_EQ(got.Get("Desktop-Component"), "comp-client");
  EXPECT_EQ(got.Get("Desktop-Name"), client->Name());
  EXPECT_FALSE(got.Get("Desktop-Binary").empty());
  auto stack = base::Base64Decode(got.Get("Desktop-Callstack"));
  ASSERT_TRUE(stack.ok());
  // The stack must lead to the code that made the call, here this test's own body.
  EXPECT_NE(stack->find("IdentityHeadersAndLogLines"), std::string::npos) << *stack;
  // The package's own frames (the client's verbs, the header's own code) are left out.
  EXPECT_EQ(stack->find("common/pkg/ipc/client.cpp"), std::string::npos) << *stack;
  EXPECT_EQ(stack->find("norvak::ipc::Client::"), std::string::npos) << *stack;
  EXPECT_EQ(stack->find("CallstackHeader"), std::string::npos) << *stack;
  EXPECT_EQ(stack->find("[running]"), std::string::npos) << *stack;
  EXPECT_EQ(client->Records(), (std::map<std::string, int64_t>{{"PUT/thing", 1}}));

  auto& log = CapturedLog::Get();
  EXPECT_EQ(log.Matching({"S<-C " + client->Name() + " PUT /thing"}).size(), 1u);
  // Waited for rather than looked up at once, as the server can log its answer after the client
  // has received it.
  EXPECT_EQ(log.WaitCount({"S->C " + client->Name() + " PUT /thing", R"({"done":1})"}, 1), 1u);
  // Before an answer the client knows only the name given to NewClient; the C<-S line checked next
  // carries the server's own name.
  EXPECT_EQ(log.Matching({client->Name(), "C->S ident-server PUT /thing: {\"n\":2}"}).size(), 1u);
  EXPECT_EQ(log.Matching({"C<-S " + server->Name() + " PUT /thing", R"({"done":1})"}).size(), 1u);

  // Only a client made for background work says so, and so do its copies.
  EXPECT_FALSE(got.Has("X-Norvak-Desktop-Idle"));
  auto background = NewClient("comp-client", R"(\\.\pipe\ident)", "ident-server", {WithBackgroundCalls()});
  // Going through a copy checks the option and its copying in one call.
  ASSERT_FALSE(background->IgnoringClose()->PUT("/thing", kTimeout, std::map<std::string, int>{{"n", 3}}));
  EXPECT_EQ(got.Get("X-Norvak-Desktop-Idle"), "background");
}

TEST_F(IPCTest, RequestsCarryTheProgramsUserAgentUnlessTheCallerSendsItsOwn) {
  std::vector<std::string> agents;
  auto* server = MakeServer("agent", "comp-server");
  server->GET("/who", [&](Session& s) {
    agents.push_back(s.Context().RequestHeader().Get("User-Agent"));
    return s.OK();
  });
  ServePipe(*server, "agent");
  auto client = NewClient("comp-client", R"(\\.\pipe\agent)", "agent-server");
  const std::string before = DefaultUserAgent();
  // The default agent is shared by the whole process; a destructor puts it back even when a
  // failing ASSERT leaves the test early.
  struct Restore {
    std::string agent;
    ~Restore() { SetDefaultUserAgent(agent); }
  } restore{before};

  ASSERT_FALSE(client->GET("/who", kTimeout));
  SetDefaultUserAgent("Norvak-Desktop/9.9.9 (Windows; amd64)");
  ASSERT_FALSE(client->GET("/who", kTimeout));
  // Goes below Client to the plain request function, where the caller can pass headers of its own.
  // The lower-case name must still replace the default agent and be found as "User-Agent".
  HTTPClient pipe{[](const base::Context& ctx, const std::string& address) { return socket::DialUnixContext(ctx, address); },
                  client->ServerPath()};
  Answer own =
      GetWithMetadataWithContext(base::Context::Background(), pipe, "/who", {{"user-agent", "their-tool/2"}}, nullptr);
  ASSERT_FALSE(own.err) << own.err.Message();
  EXPECT_EQ(agents, (std::vector<std::string>{before, "Norvak-Desktop/9.9.9 (Windows; amd64)", "their-tool/2"}));
}

TEST_F(IPCTest, StatusErrorsReachTheCaller) {
  auto* server = MakeServer("status", "test");
  server->GET("/missing", [](Session& s) { return s.NotFoundf("no %s here", "widget"); });
  ServePipe(*server, "status");
  auto client = NewClient("c", "//./pipe/status", "status");
  auto err = client->GET("/missing", kTimeout);
  ASSERT_TRUE(err);
  // The status travels as a typed error, so callers can branch on the code instead of parsing the
  // text.
  auto* http = base::As<httpstatus::HTTPError>(err);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Code, 404);
  EXPECT_EQ(err.Message(), "no widget here");
  EXPECT_EQ(client->Records().count("GET/ping"), 0u) << "a status error is not retried";
}

TEST_F(IPCTest, RetryAfterTheServerComesUpLate) {
  auto* server = MakeServer("late", "test");
  std::atomic<int> posts{0};
  server->GET("/value", [](Session& s) { return s.JsonResponse(std::string("ready")); });
  server->POST("/create", [&](Session& s) {
    ++posts;
    return s.OK();
  });
  auto client = NewClient("c", "//./pipe/late", "late");

  // The listener appears only after the first calls have failed to dial.
  std::string value;
  base::Error get_err, post_err;
  // Each call blocks until the server is up, so both need a task of their own while this thread
  // starts it.
  base::Task get_call("get", [&] { get_err = client->GET("/value", kTimeout, &value); });
  base::Task post_call("post", [&] { post_err = client->POST("/create", kTimeout, nullptr); });
  // Both calls have failed to dial once the ping loop has pinged twice.
  EXPECT_TRUE(testmain::WaitUntil([&] { return client->Records()["GET/ping"] >= 2; }));
  ServePipe(*server, "late");
  // Both tasks write to locals of this test; joining comes before those are read.
  get_call.Join();
  post_call.Join();
  EXPECT_FALSE(get_err) << get_err.Message();
  EXPECT_EQ(value, "ready");
  // The POST never reached the server before, so sending it again is safe.
  EXPECT_FALSE(post_err) << post_err.Message();
  EXPECT_EQ(posts.load(), 1);
  EXPECT_GE(client->Records()["GET/ping"], 1);
}

TEST_F(IPCTest, RequestThatReachedTheServerIsNotSentTwice) {
  DroppingServer dropping("//./pipe/dropping");
  auto client = NewClient("c", "//./pipe/dropping", "dropping");
  // Methods whose effect could be repeated by a second send, so an unanswered one must come back
  // as an error.
  for (const char* method : {"POST", "PUT", "DELETE", "CONNECT"}) {
    SCOPED_TRACE(method);
    int before = dropping.requests.load();
    base::Error err;
    std::string m = method;
    if (m == "POST") err = client->POST("/x", kTimeout, nullptr);
    if (m == "PUT") err = client->PUT("/x", kTimeout, nullptr);
    if (m == "DELETE") err = client->DELETE("/x", kTimeout);
    if (m == "CONNECT") err = client->CONNECT("/x", kTimeout);
    ASSERT_TRUE(err);
    // The same hang-up can show as an orderly end or as a reset, depending on how the close
    // reaches the client.
    EXPECT_TRUE(base::Is(err, base::ErrEOF) || base::ErrnoOf(err) == ECONNRESET) << err.Message();
    EXPECT_EQ(dropping.requests.load(), before + 1);
  }
  EXPECT_EQ(client->Records().count("GET/ping"), 0u) << "no ping loop for a request that may have taken effect";

  // IgnoringClose treats the server's hang-up as success.
  auto ignoring = client->IgnoringClose();
  EXPECT_FALSE(ignoring->POST("/x", kTimeout, nullptr));
  // The copy counts from zero: the PUT, DELETE and CONNECT made through the original are missing
  // here.
  EXPECT_EQ(ignoring->Records(), (std::map<std::string, int64_t>{{"POST/x", 1}}));
  EXPECT_FALSE(CapturedLog::Get().Matching({"C<-S ConnectionClosed POST /x"}).empty());
}

// A client that keeps its connection makes call after call on one while the server keeps it
// open, and dials a new one once the server has closed it.
TEST_F(IPCTest, AKeptConnectionCarriesCallAfterCallAndIsReplacedOnceTheServerClosesIt) {
  // Puts a fresh server on the same pipe name each time, so the client's address stays valid
  // across the restart.
  auto serve = [&](const std::string& component) {
    auto* server = MakeServer("kept", component);
    server->POST("/n", [](Session& s) { return s.JsonResponse(std::map<std::string, int>{{"ok", 1}}); });
    server->GET("/n", [](Session& s) { return s.JsonResponse(std::map<std::string, int>{{"ok", 2}}); });
    return &ServePipe(*server, "kept");
  };
  Running* first = serve("first");
  std::atomic<int> dials{0};
  // The dial function is wrapped to count connections; the copy WithDial returns must still keep
  // its connection.
  auto client = NewClient("comp-client", R"(\\.\pipe\kept)", "kept-server", {WithKeptConnection()})
                    ->WithDial([&](const base::Context& ctx, const std::string& address) {
                      ++dials;
                      return socket::DialUnixContext(ctx, address);
                    });
  for (int i = 0; i < 3; i++) {
    std::map<std::string, int> got;
    ASSERT_FALSE(client->POST("/n", kTimeout, std::map<std::string, int>{{"i", i}}, &got));
    EXPECT_EQ(got["ok"], 1);
    ASSERT_FALSE(client->GET("/n", kTimeout, &got));
    EXPECT_EQ(got["ok"], 2);
  }
  // Six calls over one connection.
  EXPECT_EQ(dials.load(), 1);

  first->Stop();
  serve("second");
  std::map<std::string, int> got;
  // A POST is the strict case: it may not be repeated once it could have reached a server, yet the
  // stale connection must not surface as an error.
  ASSERT_FALSE(client->POST("/n", kTimeout, std::map<std::string, int>{{"i", 9}}, &got));
  EXPECT_EQ(got["ok"], 1);
  EXPECT_EQ(dials.load(), 2);
  // No "GET/ping" entry: replacing the closed connection did not go through the ping loop.
  EXPECT_EQ(client->Records(), (std::map<std::string, int64_t>{{"GET/n", 3}, {"POST/n", 4}}));
}

TEST_F(IPCTest, PingDisabledFailsAtOnce) {
  auto client = NewClient("c", "//./pipe/nobody-here", "nobody", {WithPingDisabled()});
  auto err = client->GET("/value", kTimeout);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("connect: no such file or directory"), std::string::npos) << err.Message();
  // One attempt and no ping, so the failure came back without the wait for the server.
  EXPECT_EQ(client->Records(), (std::map<std::string, int64_t>{{"GET/value", 1}}));

  EXPECT_FALSE(client->ServerTime(base::Context::Background()).ok());
}

TEST_F(IPCTest, PayloadsOfSecretRoutesAndFilteredPathsAreNotLogged) {
  auto* server = MakeServer("secrets", "test");
  // Client and server log separately, so each is given its own filters; the same two paths are set
  // on the client below.
  server->LogFilter({"/quiet"});
  server->LogSkipPayload({"/nopayload"});
  auto echo = [](Session& s) {
    std::map<std::string, std::string> in;
    // Binding writes a log line with the payload on an ordinary route, so this handler exercises
    // that line besides those of request and answer.
    if (auto err = s.Bind(in)) return err;
    return s.JsonResponse(in);
  };
  for (const char* path : {"/registry/token", "/registry/complete-login", "/registry/login-session",
                           "/registry/signup-session", "/secrets/db", "/quiet", "/nopayload", "/open"}) {
    server->POST(path, echo);
  }
  ServePipe(*server, "secrets");
  auto client = NewClient("c", "//./pipe/secrets", "secrets");
  client->LogFilter({"/quiet"});
  client->LogSkipPayload({"/nopayload"});

  // One marker value on all these routes lets a single search of the log find a leak from
  // whichever route.
  std::map<std::string, std::string> payload = {{"value", "hunter2-visible-only-on-open"}};
  for (const char* path : {"/registry/token", "/registry/complete-login", "/registry/login-session",
                           "/registry/signup-session", "/secrets/db", "/quiet", "/nopayload"}) {
    SCOPED_TRACE(path);
    std::map<std::string, std::string> back;
    ASSERT_FALSE(client->POST(path, kTimeout, payload, &back));
    // Filtering touches the log alone; the payload itself arrives and returns whole.
    EXPECT_EQ(back, payload);
  }
  auto& log = CapturedLog::Get();
  // The server's late lines are awaited before the checks for absence, which could otherwise pass
  // only because a line was not written yet.
  EXPECT_EQ(log.WaitCount({"S->C", "/secrets/db"}, 1), 1u);
  EXPECT_EQ(log.WaitCount({"/nopayload"}, 4), 4u) << "C->S, S<-C, S->C and C<-S without payload or bind line";
  EXPECT_TRUE(log.Matching({"hunter2"}).empty());
  // A filtered path leaves no line at all, whereas a path with its payload skipped keeps its four
  // lines.
  EXPECT_TRUE(log.Matching({"/quiet"}).empty());

  // On an ordinary route the payload is logged, with secret members masked.
  std::map<std::string, std::string> mixed = {{"token", "tok-123"}, {"value", "hunter2"}};
  // Has to follow the search for "hunter2" above, since this route logs that value on purpose.
  ASSERT_FALSE(client->POST("/open", kTimeout, mixed, nullptr));
  EXPECT_EQ(log.WaitCount({"S->C", "POST /open"}, 1), 1u);
  EXPECT_EQ(log.Matching({"S<-C", "bind:", "hunter2"}).size(), 1u);
  // Masking goes by member: "token" is hidden while "value" in the same payload stays readable.
  EXPECT_TRUE(log.Matching({"tok-123"}).empty());
}

}  // namespace
}  // namespace norvak::ipc
