/*
 * Drives an IPC server from the outside and checks what a caller gets back and what reaches the
 * log. A test makes a server, registers its routes, interceptors and log filters, begins serving,
 * and then sends requests through Send, the project's client, curl or a raw connection.
 * Registration comes before serving, except in the last test, where a route is added while
 * requests already wait. The captured log is reached through one shared accessor, so log checks
 * pick out their lines by path, session id or message text, and wait for lines that may arrive
 * after the answer.
 */
#include "common/pkg/ipc/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "base/channel.h"
#include "base/json_any.h"
#include "base/panic.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::ipc {
namespace {

using testing::CapturedLog;
using testing::IPCTest;
using testing::RunCommand;

// A raw request: the whole answer.
struct Raw {
  // Stays 0 when no answer arrived, which matches no status a test expects.
  int code = 0;
  std::string body;
  std::string content_type;
};

// Sends one request over a client of its own and reads the whole answer. A body is labelled
// application/json, and an empty one goes without a content type. When the exchange itself fails,
// the failure is recorded without ending the test and the caller gets an empty Raw, so its own
// checks fail as well.
Raw Send(const std::string& socket, const std::string& method, const std::string& path, const std::string& body = "",
         const HeaderTable& headers = {}) {
  HTTPClient http{[](const base::Context& ctx, const std::string& a) { return platform::DialUnix(ctx, a); }, socket};
  auto answer = NewRequestWithMetadataWithContext(base::Context::Background(), http, method, path,
                                                  body.empty() ? "" : "application/json", body, headers);
  Raw raw;
  if (answer.err) {
    ADD_FAILURE() << answer.err.Message();
    return raw;
  }
  raw.code = answer.response->StatusCode;
  raw.content_type = answer.response->Headers.Get("Content-Type");
  // A body that breaks off must not pass for an empty one, which several tests expect.
  raw.body = answer.response->ReadBody().value_or("<unreadable>");
  return raw;
}

// The built-in routes are there without being registered by the test, and the route list names
// them ahead of the test's own "/extra".
TEST_F(IPCTest, BuiltinRoutes) {
  auto* server = MakeServer("builtins", "test");
  server->POST("/extra", [](Session& s) { return s.OK(); });
  ServePipe(*server, "builtins");
  std::string sock = SocketPath("builtins");

  auto ping = Send(sock, "GET", "/ping");
  EXPECT_EQ(ping.code, 200);
  EXPECT_EQ(ping.content_type, "application/json");
  PingResponse pr;
  ASSERT_FALSE(base::json::Unmarshal(ping.body, pr));
  EXPECT_GT(pr.ServerTime, 0);
  // Rebuilding the body from the parsed time pins its exact form, with no further fields and a
  // newline at the end, without knowing the time beforehand.
  EXPECT_EQ(ping.body, R"({"serverTime":)" + std::to_string(pr.ServerTime) + "}\n");

  auto list = Send(sock, "GET", "/");
  // The list follows registration order and includes "/" itself.
  EXPECT_EQ(list.body,
            R"([{"Method":"GET","Path":"/ping"},{"Method":"GET","Path":"/"},)"
            R"({"Method":"GET","Path":"/debug/stacks"},{"Method":"POST","Path":"/extra"}])"
            "\n");

  // Without a query the dump is one JSON string holding the text for all tasks; "?pretty" below
  // turns it into an array with an object per task.
  auto plain = Send(sock, "GET", "/debug/stacks");
  EXPECT_EQ(plain.code, 200);
  std::string dump;
  ASSERT_FALSE(base::json::Unmarshal(plain.body, dump)) << plain.body;
  EXPECT_NE(dump.find("task "), std::string::npos) << dump;

  auto pretty = Send(sock, "GET", "/debug/stacks?pretty");
  base::json::Any tasks;
  ASSERT_FALSE(base::json::Unmarshal(pretty.body, tasks));
  ASSERT_TRUE(tasks.is_array());
  ASSERT_FALSE(tasks.empty());
  EXPECT_TRUE(tasks[0].contains("ID") && tasks[0].contains("Stack") && tasks[0].contains("State"));
  // The dump's answer line goes to its own file, not to the main log.
  EXPECT_EQ(CapturedLog::Get().WaitCount({"S->C", "GET / "}, 1), 1u);
  EXPECT_TRUE(CapturedLog::Get().Matching({"S->C", "GET /debug/stacks"}).empty());
}

// Every way a handler or interceptor can fail, and what the caller receives.
TEST_F(IPCTest, ErrorBodiesAndStatuses) {
  // Guards panics, which the panic handler raises while the test waits for it to reach its final
  // count.
  std::mutex panic_m;
  std::condition_variable panic_cv;
  int panics = 0;
  std::atomic<bool> refused_handler_ran{false};
  auto* server = MakeServer("errors", "test");
  // Drops the handler it is given, so nothing behind it can run; refused_handler_ran must still be
  // false at the end.
  InterceptorFunc refuse = [](HandlerFunc) -> HandlerFunc {
    return [](Session& s) { return s.Forbiddenf("caller %d refused", 7); };
  };
  // The answer is written by BadRequest, and returning no error afterwards leaves its 400 in
  // place.
  server->GET("/bad", [](Session& s) {
    s.BadRequest(base::Error::New("bad input")).IgnoreError();
    return base::Error();
  });
  server->GET("/refused", [&](Session&) {
    refused_handler_ran = true;
    return base::Error();
  }, {refuse});
  // The first answer wins: the caller sees 404 with "a", and the later InternalError changes
  // neither status nor body.
  server->GET("/notfound-then-internal", [](Session& s) {
    s.NotFound(base::Error::New("a")).IgnoreError();
    return s.InternalError(base::Error::New("b"));
  });
  // The same rule after a success: the caller keeps the empty 200, and "late failure" shows up in
  // the request's log line instead.
  server->GET("/ok-then-internal", [](Session& s) {
    s.OK().IgnoreError();
    return s.InternalError(base::Error::New("late failure"));
  });
  // An HTTPError brings its own status and goes out as bare text. The plain error of the next
  // route becomes a 500 with its message wrapped in JSON.
  server->GET("/conflict", [](Session& s) { return s.Error(httpstatus::NewHTTPError(409, "already there")); });
  server->GET("/plain-error", [](Session& s) { return s.Error(base::Error::New("plain")); });
  // Nothing is written here, so the returned error itself becomes the answer, with status 500.
  server->GET("/returned", [](Session&) { return base::Error::New("returned only"); });
  server->GET("/panics", [](Session&) -> base::Error { base::ThrowPanic("boom"); });
  server->GET("/throws", [](Session&) -> base::Error { throw std::runtime_error("std failure"); });
  // The answer is complete before the failure, so the caller still gets 200 and the body, while
  // the panic handler is told all the same.
  server->GET("/json-then-panic", [](Session& s) -> base::Error {
    s.JsonResponse(std::string("written")).IgnoreError();
    base::ThrowPanic("after the answer");
  });
  server->AddPanicHandler([&](const base::Error&, const std::string& stack) {
    // The stack handed to a panic handler is bounded, however deep the failure was.
    EXPECT_LE(stack.size(), 4096u);
    std::lock_guard lock(panic_m);
    ++panics;
    panic_cv.notify_all();
  });
  ServePipe(*server, "errors");
  std::string sock = SocketPath("errors");

  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/bad", 400, "{\"message\":\"bad input\"}\n"},
      {"/refused", 403, "{\"message\":\"caller 7 refused\"}\n"},
      {"/notfound-then-internal", 404, "{\"message\":\"a\"}\n"},
      {"/ok-then-internal", 200, ""},
      {"/conflict", 409, "already there"},
      {"/plain-error", 500, "{\"message\":\"plain\"}\n"},
      {"/returned", 500, "{\"message\":\"returned only\"}\n"},
      {"/panics", 500, "{\"message\":\"boom\"}\n"},
      {"/throws", 500, "{\"message\":\"std failure\"}\n"},
      {"/json-then-panic", 200, "\"written\"\n"},
      {"/no-such-route", 404, "{\"message\":\"Not Found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto raw = Send(sock, "GET", c.path);
    EXPECT_EQ(raw.code, c.code);
    EXPECT_EQ(raw.body, c.body);
  }
  // The failure log shows the request, without its credentials.
  EXPECT_EQ(Send(sock, "GET", "/panics", "", {{"Authorization", "Bearer sekrit"}}).code, 500);
  // The earlier "/panics" request in the table carried no Authorization header, so one line
  // matches, the one from the request just sent.
  EXPECT_EQ(CapturedLog::Get().WaitCount({"boom", "Authorization:[<hidden>]"}, 1), 1u);
  EXPECT_TRUE(CapturedLog::Get().Matching({"sekrit"}).empty());

  // The path exists under GET, so the answer is 405 rather than the 404 of "/no-such-route".
  auto wrong_method = Send(sock, "POST", "/bad");
  EXPECT_EQ(wrong_method.code, 405);
  EXPECT_EQ(wrong_method.body, "{\"message\":\"Method Not Allowed\"}\n");

  EXPECT_FALSE(refused_handler_ran);
  {
    // The failure after a written answer is handled once that answer has left.
    std::unique_lock lock(panic_m);
    // Four failures are due: "/panics", "/throws" and "/json-then-panic" from the table, and the
    // second "/panics" with the header. The wait is bounded, so a missing one shows as a wrong
    // count and not as a hang.
    panic_cv.wait_for(lock, std::chrono::seconds(10), [&] { return panics >= 4; });
    EXPECT_EQ(panics, 4);
  }
  // A refusing interceptor leaves no request lines; the late failure is reported.
  EXPECT_TRUE(CapturedLog::Get().Matching({"/refused"}).empty());
  EXPECT_EQ(CapturedLog::Get().WaitCount({"S->C", "/ok-then-internal", "late failure"}, 1), 1u);
  EXPECT_EQ(CapturedLog::Get().WaitCount({"S->C", "/conflict"}, 1), 1u);
  // The server keeps serving after the failures.
  EXPECT_EQ(Send(sock, "GET", "/ping").code, 200);
}

// Server-wide interceptors also run for requests that match no route, and passing through them
// must not turn a 404 or 405 into something else.
TEST_F(IPCTest, UnknownPathKeepsStatusThroughServerInterceptors) {
  auto* server = MakeServer("with-use", "test");
  std::atomic<int> seen{0};
  server->Use({[&](HandlerFunc next) -> HandlerFunc {
    // next is copied because it is a parameter of the outer function, which has returned by the
    // time a request arrives; seen belongs to the test, so a reference is enough.
    return [&seen, next](Session& s) {
      ++seen;
      return next(s);
    };
  }});
  server->GET("/known", [](Session& s) { return s.String("here"); });
  ServePipe(*server, "with-use");
  std::string sock = SocketPath("with-use");

  auto missing = Send(sock, "GET", "/unknown");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "{\"message\":\"Not Found\"}\n");
  auto wrong = Send(sock, "DELETE", "/known");
  EXPECT_EQ(wrong.code, 405);
  auto known = Send(sock, "GET", "/known");
  EXPECT_EQ(known.code, 200);
  EXPECT_EQ(known.body, "here");
  // One for the unknown path, one for the wrong method and one for the known route.
  EXPECT_EQ(seen.load(), 3);
}

TEST_F(IPCTest, AnswerForms) {
  std::string file = root_ + "/answer.json";
  {
    // The inner block closes the file, so its content is on disk before the server reads it.
    std::ofstream out(file);
    out << R"({"from":"file"})";
  }
  auto* server = MakeServer("forms", "test");
  server->GET("/text", [](Session& s) { return s.String("plain words"); });
  server->GET("/file", [&](Session& s) { return s.File(file); });
  server->GET("/stream", [](Session& s) {
    // Data and offset live in shared pointers, so the reader needs none of the handler's locals,
    // and copies of it advance one common position.
    auto data = std::make_shared<std::string>(std::string(100000, 'x'));
    auto offset = std::make_shared<size_t>(0);
    return s.Stream([data, offset](char* buf, size_t n) -> base::Result<size_t> {
      // The end is reported by a separate call after the last bytes. With a buffer of 32768, for
      // instance, the 100000 bytes go out as three full pieces and one of 1696, and the fifth call
      // returns ErrEOF.
      if (*offset == data->size()) return base::ErrEOF;
      size_t k = std::min(n, data->size() - *offset);
      std::memcpy(buf, data->data() + *offset, k);
      *offset += k;
      return k;
    });
  });
  server->HEAD("/head", [](Session& s) { return s.OK(); });
  server->GET("/abort", [](Session& s) { return s.Abort(); });
  ServePipe(*server, "forms");
  std::string sock = SocketPath("forms");

  auto text = Send(sock, "GET", "/text");
  EXPECT_EQ(text.body, "plain words");
  EXPECT_EQ(text.content_type, "text/plain; charset=UTF-8");
  auto from_file = Send(sock, "GET", "/file");
  EXPECT_EQ(from_file.body, R"({"from":"file"})");
  EXPECT_EQ(from_file.content_type, "application/json");
  auto streamed = Send(sock, "GET", "/stream");
  EXPECT_EQ(streamed.body, std::string(100000, 'x'));
  EXPECT_EQ(streamed.content_type, "application/octet-stream");
  auto head = Send(sock, "HEAD", "/head");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  // An aborted request still reads as 200 to the caller; the log line checked below is what tells
  // it apart from a success.
  EXPECT_EQ(Send(sock, "GET", "/abort").code, 200);
  EXPECT_EQ(CapturedLog::Get().WaitCount({"S->C", "GET /file", "FILE \"" + file + "\""}, 1), 1u);
  EXPECT_EQ(CapturedLog::Get().WaitCount({"S->C", "GET /abort", ": aborted"}, 1), 1u);

  // The same server again through the project's own client, which is given the pipe name instead
  // of the socket path.
  auto client = NewClient("c", "//./pipe/forms", "forms");
  EXPECT_FALSE(client->HEAD("/head", std::chrono::seconds(20)));
  std::string raw;
  // The body may come in several pieces, so they are joined and the total is compared, not the
  // number of calls.
  EXPECT_FALSE(client->GETRaw(base::Context::Background(), "/stream", [&](std::string_view d) {
    raw += d;
    return base::Error();
  }));
  EXPECT_EQ(raw.size(), 100000u);
  // An error status comes back as an HTTPError that carries the plain message, without the JSON
  // around it that Send sees.
  auto missing = client->GETRaw(base::Context::Background(), "/none", [](std::string_view) { return base::Error(); });
  ASSERT_NE(base::As<httpstatus::HTTPError>(missing), nullptr);
  EXPECT_EQ(missing.Message(), "Not Found");
}

// In deny-all mode a route must bring at least one interceptor, and the built-in routes stay shut
// until they are given theirs.
TEST_F(IPCTest, DenyAllMode) {
  auto* server = MakeServer("deny", "test");
  server->DenyAllOnRoutesWithoutMiddleware();
  // Admits everyone. Deny-all mode asks that an interceptor is present, not what it decides.
  InterceptorFunc pass = [](HandlerFunc next) { return next; };
  server->RegisterRoutes({{Method::GET, "/guarded", [](Session& s) { return s.OK(); }, {pass}}});
  // The panic-level log surfaces here as a thrown base::Panic, so the test can catch what would
  // otherwise stop the program.
  EXPECT_THROW(server->RegisterRoutes({{Method::POST, "/open", [](Session& s) { return s.OK(); }, {}}}), base::Panic);
  ServePipe(*server, "deny");
  std::string sock = SocketPath("deny");
  EXPECT_EQ(Send(sock, "GET", "/guarded").code, 200);
  // Without their own access check the built-in routes admit nobody.
  for (const char* path : {"/ping", "/", "/debug/stacks"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Send(sock, "GET", path).code, 403);
  }

  // A second server, because the interceptors of the built-in routes are set before serving
  // starts.
  auto* checked = MakeServer("deny-checked", "test");
  checked->DenyAllOnRoutesWithoutMiddleware();
  checked->SetBuiltinRouteInterceptors({[](HandlerFunc next) -> HandlerFunc {
    return [next](Session& s) {
      if (s.Context().RequestHeader().Get("X-Test-Admit") != "yes") return s.Forbiddenf("not admitted");
      return next(s);
    };
  }});
  ServePipe(*checked, "deny-checked");
  std::string sock2 = SocketPath("deny-checked");
  EXPECT_EQ(Send(sock2, "GET", "/ping").code, 403);
  EXPECT_EQ(Send(sock2, "GET", "/ping", "", {{"X-Test-Admit", "yes"}}).code, 200);
}

// Filled from three places: ID from the path, Verbose from the query, Name and Count from the JSON
// body. The "-" tags keep the first two out of the JSON, so a body cannot set them.
struct Item {
  std::string ID;
  bool Verbose = false;
  std::string Name;
  int Count = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (ID, Verbose, Name, Count))
NORVAK_TAGS(Item, {"ID", R"(param:"id" json:"-")"}, {"Verbose", R"(query:"verbose" json:"-")"},
            {"Name", R"(json:"name")"}, {"Count", R"(json:"count")"})

TEST_F(IPCTest, BindingFillsParamsQueryAndBody) {
  auto* server = MakeServer("bind", "test");
  server->GET("/items/:id", [](Session& s) {
    Item item;
    // Returning Bind's error is enough to refuse the request. The caller gets 400, not the 500 of
    // an ordinary returned error, as the two bad requests below check.
    if (auto err = s.Bind(item)) return err;
    // std::map keeps its keys sorted, which fixes the order of the fields in the body compared
    // below.
    return s.JsonResponse(std::map<std::string, std::string>{{"id", item.ID}, {"verbose", item.Verbose ? "1" : "0"}});
  });
  server->POST("/items/:id", [](Session& s) {
    Item item;
    if (auto err = s.Bind(item)) return err;
    return s.String(item.ID + ":" + item.Name + ":" + std::to_string(item.Count));
  });
  ServePipe(*server, "bind");
  std::string sock = SocketPath("bind");

  EXPECT_EQ(Send(sock, "GET", "/items/a1?verbose=true").body, "{\"id\":\"a1\",\"verbose\":\"1\"}\n");
  EXPECT_EQ(Send(sock, "POST", "/items/b2", R"({"name":"box","count":3})").body, "b2:box:3");
  auto bad = Send(sock, "POST", "/items/b2", R"({"count":"three"})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_NE(bad.body.find("cannot unmarshal"), std::string::npos) << bad.body;
  // "maybe" is no boolean, so the query is refused as a body of the wrong type is, instead of
  // leaving Verbose false.
  EXPECT_EQ(Send(sock, "GET", "/items/a1?verbose=maybe").code, 400);
}

struct Clock {
  int64_t When = 0;
  bool Active = false;
};
BOOST_DESCRIBE_STRUCT(Clock, (), (When, Active))
NORVAK_TAGS(Clock, {"When", R"(json:"when")"}, {"Active", R"(json:"active")"})

struct Account {
  // The answer line shows this value as "...", while the port next to it is logged as it is.
  std::string ApiKey;
  int Port = 0;
};
BOOST_DESCRIBE_STRUCT(Account, (), (ApiKey, Port))
NORVAK_TAGS(Account, {"ApiKey", R"(json:"apiKey")"}, {"Port", R"(json:"port")"})

// The request lines of each kind of answer read exactly as their formats say.
TEST_F(IPCTest, EachKindOfRequestLineReadsAsItsFormat) {
  auto* server = MakeServer("lines", "test");
  // Doubles of this size lie 256 apart, so the number ending in 461 is logged as one ending in
  // 500. The caller's own answer is not what is checked here. The logged keys are sorted, so
  // "active" precedes "when" despite the order of the fields.
  server->GET("/clock", [](Session& s) { return s.JsonResponse(Clock{1797536363820629461, true}); });
  server->GET("/account", [](Session& s) { return s.JsonResponse(Account{"k-1", 80}); });
  server->GET("/text", [](Session& s) { return s.String("plain words"); });
  server->GET("/ok", [](Session& s) { return s.OK(); });
  server->GET("/quiet", [](Session& s) { return s.JsonResponse(Clock{1, false}); });
  // Logged under its pattern "/items/:id", not the path sent, and with one line more than the
  // other routes: the bound body, between request and answer.
  server->POST("/items/:id", [](Session& s) {
    Item item;
    if (auto err = s.Bind(item)) return err;
    return s.OK();
  });
  // Drops the payload from the answer line of "/quiet", which then ends after the elapsed time.
  server->LogSkipPayload({"/quiet"});
  ServePipe(*server, "lines");
  const std::string sock = SocketPath("lines");
  const struct {
    std::string method, path, body;
    std::vector<std::string> lines;  // "%D" stands for the elapsed time
  } cases[] = {
      // Numbers read back as float64 in the answer line, as they always have.
      {"GET", "/clock", "", {"S<-C cli GET /clock", R"(S->C cli GET /clock (%D): {"active":true,"when":1797536363820629500})"}},
      {"GET", "/account", "", {"S<-C cli GET /account", R"(S->C cli GET /account (%D): {"apiKey":"...","port":80})"}},
      {"GET", "/text", "", {"S<-C cli GET /text", "S->C cli GET /text (%D): plain words"}},
      {"GET", "/ok", "", {"S<-C cli GET /ok", "S->C cli GET /ok (%D): OK"}},
      {"GET", "/quiet", "", {"S<-C cli GET /quiet", "S->C cli GET /quiet (%D)"}},
      {"POST", "/items/b2", R"({"name":"C:\\Users\\x","count":3})",
       {"S<-C cli POST /items/:id", R"(S<-C cli bind: {"count":3,"name":"C:\\Users\\x"})",
        "S->C cli POST /items/:id (%D): OK"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A session id per case (k0, k1 and so on) starts the log lines of its request, which keeps
    // them apart from those of the other cases.
    const std::string id = "k" + std::to_string(n++);
    Send(sock, c.method, c.path, c.body, {{"Desktop-Session-Id", id}, {"Desktop-Name", "cli"}});
    const std::string prefix = "(" + id + ") " + server->Name() + " ";
    // The answer line is the last one of a request, so once it is there the earlier ones can be
    // counted and compared in order.
    ASSERT_EQ(CapturedLog::Get().WaitCount({prefix, "S->C"}, 1), 1u);
    std::vector<std::string> got = CapturedLog::Get().Matching({prefix});
    ASSERT_EQ(got.size(), c.lines.size()) << base::Join(got, "\n");
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string want = prefix + c.lines[i];
      // Request and bind lines hold no elapsed time and are compared whole. An answer line is
      // split around "%D" into a fixed head, a duration and a fixed tail.
      const size_t at = want.find("%D");
      if (at == std::string::npos) {
        EXPECT_EQ(got[i], want);
        continue;
      }
      // The 2 is the length of "%D". For the "/ok" line the tail is "): OK", 5 characters.
      const size_t tail = want.size() - at - 2;
      // A shorter line would make the unsigned subtraction below wrap around, so the test stops
      // here first.
      ASSERT_GE(got[i].size(), at + tail) << got[i];
      EXPECT_EQ(got[i].substr(0, at), want.substr(0, at));
      EXPECT_EQ(got[i].substr(got[i].size() - tail), want.substr(at + 2));
      // What lies between head and tail varies from run to run, so it just has to parse as a
      // duration.
      EXPECT_TRUE(base::ParseDuration(got[i].substr(at, got[i].size() - tail - at)).ok()) << got[i];
    }
  }
}

// Routes match the path as sent, segment by segment: an escaped "/" stays inside its parameter,
// and every other escape reads as before.
TEST_F(IPCTest, AnEscapedSlashStaysInsideItsParameter) {
  auto* server = MakeServer("rawpath", "test");
  // This pattern has three segments and the next one four. "/things/org%2Fapp/show" must land here
  // with the name "org/app"; were the escape decoded before matching, it would have four segments
  // and reach the pair route.
  server->GET("/things/:name/show", [](Session& s) { return s.String("show " + s.Param("name")); });
  server->GET("/things/:a/:b/show", [](Session& s) { return s.String("pair " + s.Param("a") + " " + s.Param("b")); });
  // Registered with a real space, reached by "%20": fixed segments are matched by their decoded
  // text.
  server->GET("/static/a b", [](Session& s) { return s.String("static"); });
  ServePipe(*server, "rawpath");
  std::string sock = SocketPath("rawpath");
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/things/org%2Fapp/show", 200, "show org/app"},
           {"/things/org/app/show", 200, "pair org app"},
           {"/things/my%20app/show", 200, "show my app"},
           {"/things/plain/show", 200, "show plain"},
           {"/static/a%20b", 200, "static"},
           {"/things/org%2Fapp%2Fx/show", 200, "show org/app/x"},
       }) {
    auto got = Send(sock, "GET", c.path);
    EXPECT_EQ(got.code, c.code) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
}

TEST_F(IPCTest, CurlAsClient) {
  auto* server = MakeServer("curl", "test-component");
  server->POST("/echo", [](Session& s) {
    Item item;
    if (auto err = s.Bind(item)) return err;
    return s.JsonResponse(item.Name);
  });
  ServePipe(*server, "curl");
  std::string sock = SocketPath("curl");

  std::string out = RunCommand("curl -s -i --unix-socket " + sock + " http://localhost/ping");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: application/json"), std::string::npos) << out;
  EXPECT_NE(out.find("Desktop-Component: test-component"), std::string::npos) << out;
  EXPECT_NE(out.find("Desktop-Name: " + server->Name()), std::string::npos) << out;
  auto id_at = out.find("Desktop-Session-Id: ");
  ASSERT_NE(id_at, std::string::npos);
  auto id_end = out.find("\r\n", id_at);
  // Measures from the end of the header's name to the end of its line, so the id alone is counted.
  EXPECT_EQ(id_end - id_at - std::string("Desktop-Session-Id: ").size(), 8u) << "a fresh 8-character id";
  // The caller is known by its user agent.
  EXPECT_FALSE(CapturedLog::Get().Matching({"S<-C curl/", "GET /ping"}).empty());

  // A given session id comes back; one curl run reuses its connection for both requests.
  out = RunCommand("curl -s -i -H 'Desktop-Session-Id: abc-3' -H 'Content-Type: application/json' -d "
                   "'{\"name\":\"pen\"}' --unix-socket " +
                   sock + " http://localhost/echo http://localhost/echo");
  EXPECT_NE(out.find("Desktop-Session-Id: abc-3"), std::string::npos) << out;
  EXPECT_EQ(CapturedLog::Get().WaitCount({"(abc-3)", "S->C", "POST /echo"}, 2), 2u);
  // Both answers are in the one output, so the second search begins just past the first match.
  auto first = out.find("\"pen\"\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("\"pen\"\n", first + 1), std::string::npos) << out;
}

TEST_F(IPCTest, ClientHangingUpEndsTheRequestContext) {
  auto* server = MakeServer("hangup", "test");
  // Keeps the handler's result until the test asks for it, even if the handler has finished before
  // get_future is called.
  std::promise<bool> ended;
  server->GET("/wait", [&ended](Session& s) {
    // Long enough that only the hang-up can end it within the test's patience.
    ended.set_value(s.RequestContext().WaitFor(std::chrono::seconds(60)));
    return base::Error();
  });
  ServePipe(*server, "hangup");
  // curl gives up after a second and closes its connection.
  RunCommand("curl -s -m 1 --unix-socket " + SocketPath("hangup") + " http://localhost/wait");
  auto result = ended.get_future();
  // These 30 seconds stay below the handler's 60, so a hang-up that goes unnoticed fails here
  // instead of waiting for the handler to give up.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(IPCTest, LoopbackTCPAndSecondRun) {
  auto* server = MakeServer("tcp", "test");
  // Port 0 lets the system choose a free port; the real address has to be read from the listener
  // before it is moved into Serve.
  auto ln = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string addr = (*ln)->Address();
  auto& running = Serve(*server, std::move(*ln));

  auto client = NewClient("tester", addr, "tcp-server");
  PingResponse pr;
  ASSERT_FALSE(client->GET("/ping", std::chrono::seconds(5), &pr));
  EXPECT_GT(pr.ServerTime, 0);
  std::string out = RunCommand("curl -s http://" + addr + "/ping");
  EXPECT_EQ(out.rfind(R"({"serverTime":)", 0), 0u) << out;

  // The same address cannot be served twice at once.
  auto twin = std::make_unique<netconn::SocketListener>(-1, addr, nullptr, "");
  // The twin has no socket behind it (-1), so the refusal must rest on its address. Run has to
  // return by itself here, because the background context does not end.
  auto err = server->Run(base::Context::Background(), *twin);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("server already running: ", 0), 0u) << err.Message();
  // Stopping comes first, so that run_err holds the final result; an orderly stop leaves it empty.
  running.Stop();
  EXPECT_FALSE(running.run_err) << running.run_err.Message();
}

// A server started on the event loop answers with no thread of its own, and finishes once: with
// nothing when its context ends, with the failure when its listener fails for good.
TEST_F(IPCTest, StartServesFromTheLoopAndFinishesOnce) {
  struct Case {
    const char* name;
    bool listener_fails;
  };
  for (const Case& c : {Case{"context ends", false}, Case{"listener fails", true}}) {
    SCOPED_TRACE(c.name);
    auto* server = MakeServer(std::string("start-") + (c.listener_fails ? "fail" : "stop"), "test");
    auto ln = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    // Start returns at once and keeps using the listener, so the listener stays in this scope
    // until finish has been called.
    std::unique_ptr<netconn::SocketListener> listener = std::move(*ln);
    const std::string addr = listener->Address();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Room for two results, so a second call of finish is kept and found by TryRecv below instead
    // of being dropped.
    base::Channel<base::Error> finished(2);
    server->Start(ctx, *listener, {}, [&finished](base::Error err) { (void)finished.TrySend(std::move(err)); });
    std::string out = RunCommand("curl -s --max-time 20 http://" + addr + "/ping");
    EXPECT_EQ(out.rfind(R"({"serverTime":)", 0), 0u) << out;
    // Closing the listener while the context still runs counts as a failure of the server;
    // cancelling the context is the orderly end.
    if (c.listener_fails) {
      ASSERT_FALSE(listener->Close());
    } else {
      cancel();
    }
    // Bounds the wait, so a finish that is not called fails the test instead of blocking it.
    auto [wait, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto err = finished.Recv(wait);
    done();
    ASSERT_TRUE(err.has_value()) << "never finished";
    // The outer value says that finish was called, the inner error says how the server ended.
    EXPECT_EQ(static_cast<bool>(*err), c.listener_fails) << err->Message();
    // In the failing case the context ends only now, after the server has finished, and that must
    // not make it finish again.
    cancel();
    EXPECT_FALSE(finished.TryRecv().has_value()) << "finished twice";
  }
}

// A server opened before its routes exist answers "/ping" at once and holds every other request,
// on a connection that has had its ping answered too, until Ready: then the route registered
// meanwhile answers it, never a 404 for being early. Stopped before Ready, it answers 503.
TEST_F(IPCTest, AnOpenedServerAnswersPingAndHoldsTheRestUntilReady) {
  struct Case {
    const char* name;
    bool ready;
    std::string status;  // of the held request
  };
  for (const Case& c : {Case{"ready", true, "HTTP/1.1 200 OK"}, Case{"stopped first", false, "HTTP/1.1 503 "}}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("open-") + (c.ready ? "ready" : "stopped");
    auto* server = MakeServer(name, "test");
    auto ln = platform::ListenPipe("//./pipe/" + name);
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    std::unique_ptr<netconn::SocketListener> listener = std::move(*ln);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Channel<base::Error> finished(1);
    server->Open(ctx, *listener, {}, [&finished](base::Error err) { (void)finished.TrySend(std::move(err)); });

    // Kept open after the ping, so the next request is held on a connection that has already been
    // answered once.
    testing::RawConn conn(SocketPath(name));
    conn.Write("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n");
    ASSERT_TRUE(conn.ReadUntil(R"({"serverTime":)")) << conn.Got();
    conn.Write("GET /late/x HTTP/1.1\r\nHost: ipc\r\n\r\n");
    testing::RawConn other(SocketPath(name));
    // "/" is built in too, yet it has to wait: its answer lists the routes, and those are not
    // complete before Ready.
    other.Write("GET / HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
    // Nothing answers them while the server is not ready: no route of theirs exists yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(conn.Got().find("/late"), std::string::npos) << conn.Got();
    // Searching from position 1 skips the status line of the ping's answer, so a match would mean
    // a second answer.
    EXPECT_EQ(conn.Got().find("HTTP/1.1 ", 1), std::string::npos) << conn.Got();

    // Registered while the request for "/late/x" is already waiting. When released, that request
    // must find this route, with "x" as its name.
    server->GET("/late/:name", [](Session& s) { return s.JsonResponse("late " + s.Context().Param("name")); });
    if (c.ready) {
      server->Ready();
    } else {
      cancel();
    }
    const char* heldBody = c.ready ? "\"late x\"" : "Service Unavailable";
    ASSERT_TRUE(conn.ReadUntil(heldBody)) << conn.Got();
    // The second status line on this connection belongs to the held request, as the ping took the
    // first.
    const size_t second = conn.Got().find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << conn.Got();
    EXPECT_EQ(conn.Got().compare(second, c.status.size(), c.status), 0) << conn.Got();
    // The list sent to the waiting "/" names the late route, so it was built after Ready and not
    // when the request came in.
    ASSERT_TRUE(other.ReadUntil(c.ready ? "/late/:name" : heldBody)) << other.Got();
    EXPECT_EQ(other.Got().rfind(c.status, 0), 0u) << other.Got();
    if (c.ready) {
      // Once the server is ready, an unknown path is answered 404 straight away and no longer
      // held.
      testing::RawConn after(SocketPath(name));
      after.Write("GET /unknown HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(after.ReadUntil("}")) << after.Got();
      EXPECT_EQ(after.Got().rfind("HTTP/1.1 404 ", 0), 0u) << after.Got();
      cancel();
    }
    auto [wait, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto err = finished.Recv(wait);
    done();
    ASSERT_TRUE(err.has_value()) << "never finished";
    // Both cases end through the context, so neither reports an error, not even the one stopped
    // before Ready.
    EXPECT_FALSE(*err) << err->Message();
  }
}

}  // namespace
}  // namespace norvak::ipc
