#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/strings.h"
#include "common/pkg/socket/socket.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/env_testing.h"

namespace norvak::engineclient::client {
namespace {

using testing::Fixture;
using testing::JSONReply;
using testing::PathOf;
using testing::RecordedRequest;
using testing::Reply;

const base::Context kBg = base::Context::Background();

// The category names an error tests as.
std::vector<std::string> Categories(const base::Error& err) {
  std::vector<std::string> out;
  if (errdefs::IsNotFound(err)) out.push_back("not found");
  if (errdefs::IsInvalidParameter(err)) out.push_back("invalid parameter");
  if (errdefs::IsConflict(err)) out.push_back("conflict");
  if (errdefs::IsSystem(err)) out.push_back("system");
  if (errdefs::IsCancelled(err)) out.push_back("cancelled");
  if (errdefs::IsDeadline(err)) out.push_back("deadline");
  return out;
}

TEST(Pipeline, AnswerErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want_text;  // "{url}" stands for the full request URL; empty: no error
    std::vector<std::string> want_categories;
  };
  Reply charset = JSONReply(404, R"({"message":"No such container: x"})");
  charset.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  Reply text = Reply{400, {{"Content-Type", "text/plain"}}, "  bad thing \n"};
  Reply redirect = Reply{302, {{"Location", "/elsewhere"}}, ""};
  Reply big = Reply{500, {{"Content-Type", "text/plain"}}, std::string(1 << 20, 'x')};
  const Case cases[] = {
      {"not found JSON", JSONReply(404, R"({"message":"No such container: x"})"),
       "Error response from daemon: No such container: x", {"not found"}},
      {"JSON with charset is raw text", charset, R"(Error response from daemon: {"message":"No such container: x"})",
       {"not found"}},
      {"empty body", Reply{409, {}, ""},
       "request returned 409 Conflict for API route and version {url}, check if the server supports the requested "
       "API version",
       {"conflict"}},
      {"JSON without message", JSONReply(500, "{}"), "API returned a 500 (Internal Server Error) but provided no "
                                                     "error-message",
       {"system"}},
      {"broken JSON", JSONReply(500, "{nope"), "Error reading JSON: ", {"system"}},
      {"plain text trimmed", text, "Error response from daemon: bad thing", {"invalid parameter"}},
      {"too large", big,
       "request returned 500 Internal Server Error with a message (> 1048576 bytes) for API route and version {url}, "
       "check if the server supports the requested API version",
       {"system"}},
      {"not modified", Reply{304, {}, ""}, "", {}},
      {"redirect to GET is handed back", redirect, "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f([&](const RecordedRequest&) { return tc.reply; });
    auto r = f.client->get(kBg, "/containers/x/json", {}, {});
    ASSERT_TRUE(r.resp) << r.err.Message();
    EXPECT_EQ(r.resp->StatusCode, tc.reply.Status);
    std::string want = base::ReplaceAll(tc.want_text, "{url}", r.resp->Request->URL.String());
    if (want.empty()) {
      EXPECT_FALSE(r.err) << r.err.Message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message().substr(0, want.size()), want);
      if (tc.reply.Status == 409) {
        // The request URL as a URL prints it: the socket path escaped as a host.
        EXPECT_NE(want.find("http://%2F"), std::string::npos) << want;
      }
      EXPECT_EQ(Categories(r.err), tc.want_categories);
    }
    ensureReaderClosed(r.resp);
  }
}

TEST(Pipeline, ErrorBodyIsReadButNotClosed) {
  Fixture f([](const RecordedRequest&) { return JSONReply(404, R"({"message":"gone"})"); });
  auto r = f.client->get(kBg, "/x", {}, {});
  ASSERT_TRUE(r.resp);
  EXPECT_TRUE(errdefs::IsNotFound(r.err));
  char buf[8];
  auto n = r.resp->Body->Read(buf, sizeof(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), base::ErrEOF);  // read to the end, still open
  ensureReaderClosed(r.resp);
  EXPECT_EQ(r.resp->Body->Read(buf, sizeof(buf)).error(), base::ErrClosed);
}

TEST(Pipeline, RedirectOfOtherMethodsIsAConnectionFailure) {
  Fixture f([](const RecordedRequest&) { return Reply{302, {{"Location", "/elsewhere"}}, ""}; });
  auto r = f.client->post(kBg, "/containers/create", {}, nullptr, {});
  EXPECT_FALSE(r.resp);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsErrConnectionFailed(r.err));
  EXPECT_TRUE(base::Is(r.err, ErrRedirect));
  EXPECT_EQ(r.err.Message().rfind("error during connect: Post \"", 0), 0u) << r.err.Message();
  EXPECT_EQ(f.Requests().size(), 1u);
}

struct Payload {
  std::string Name;
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (Name, Note))

TEST(Pipeline, BodiesAndContentTypes) {
  Fixture f([](const RecordedRequest&) { return Reply{200, {}, "{}"}; });
  Payload p{"web", "<a&b>"};
  const Payload* null_payload = nullptr;
  Headers caller;
  caller.Set("Content-Type", "text/x-caller");
  struct Case {
    const char* name;
    std::function<RequestResult()> call;
    std::string want_method, want_body, want_type, want_length;
  };
  const Case cases[] = {
      {"post null pointer", [&] { return f.client->post(kBg, "/a", {}, null_payload, {}); }, "POST", "", "", "0"},
      {"post value overrides type",
       [&] { return f.client->post(kBg, "/a", {}, p, caller); }, "POST",
       "{\"Name\":\"web\",\"Note\":\"\\u003ca\\u0026b\\u003e\"}\n", "application/json", ""},
      {"putRaw without body", [&] { return f.client->putRaw(kBg, "/a", {}, nullptr, {}); }, "PUT", "",
       "text/plain", "0"},
      {"postRaw keeps caller type",
       [&] { return f.client->postRaw(kBg, "/a", {}, httpclient::StringBody("raw"), caller); }, "POST", "raw",
       "text/x-caller", "3"},
      {"put value", [&] { return f.client->put(kBg, "/a", {}, p, {}); }, "PUT",
       "{\"Name\":\"web\",\"Note\":\"\\u003ca\\u0026b\\u003e\"}\n", "application/json", ""},
      {"delete", [&] { return f.client->delete_(kBg, "/a", {}, {}); }, "DELETE", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.call();
    ASSERT_FALSE(r.err) << r.err.Message();
    ensureReaderClosed(r.resp);
    auto got = f.Requests().back();
    EXPECT_EQ(got.Method, tc.want_method);
    EXPECT_EQ(got.Body, tc.want_body);
    EXPECT_EQ(got.Header.Get("Content-Type"), tc.want_type);
    if (!tc.want_length.empty()) {
      EXPECT_EQ(got.Header.Get("Content-Length"), tc.want_length);
    }
    EXPECT_EQ(got.Header.Get("Host"), DummyHost);
  }
}

TEST(Pipeline, HeadersAndUserAgent) {
  struct Case {
    const char* name;
    std::vector<Opt> opts;
    Headers call;
    std::string want_ua, want_custom, want_call;
  };
  Headers call;
  call.Set("X-Call", "c1");
  call.Set("X-Custom", "from-call");
  std::map<std::string, std::string> custom = {{"x-custom", "from-client"}, {"user-agent", "custom-agent/1"}};
  std::vector<Case> cases;
  cases.push_back({"custom headers", {WithHTTPHeaders(custom)}, {}, "custom-agent/1", "from-client", ""});
  cases.push_back({"call replaces client's", {WithHTTPHeaders(custom)}, call, "custom-agent/1", "from-call", "c1"});
  cases.push_back({"no custom User-Agent before 1.25", {WithHTTPHeaders(custom), WithVersion("1.24")}, {},
                   "Norvak-http-client/1.1", "from-client", ""});
  cases.push_back({"userAgent set", {WithHTTPHeaders(custom), WithUserAgent("mine/2")}, {}, "mine/2", "from-client",
                   ""});
  cases.push_back({"userAgent empty removes", {WithHTTPHeaders(custom), WithUserAgent("")}, {},
                   "Norvak-http-client/1.1", "from-client", ""});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f([](const RecordedRequest&) { return Reply{}; }, tc.opts);
    auto r = f.client->get(kBg, "/info", {}, tc.call);
    ASSERT_FALSE(r.err) << r.err.Message();
    ensureReaderClosed(r.resp);
    auto got = f.Requests().back();
    EXPECT_EQ(got.Header.Get("User-Agent"), tc.want_ua);
    EXPECT_EQ(got.Header.Get("X-Custom"), tc.want_custom);
    EXPECT_EQ(got.Header.Get("X-Call"), tc.want_call);
  }
}

TEST(Pipeline, PathsAndQueries) {
  Fixture f([](const RecordedRequest&) { return Reply{}; });
  struct Case {
    const char* name;
    std::string path;
    Query query;
    std::string want;
  };
  const Case cases[] = {
      {"sorted keys", "/containers/json", {{"filters", {"{\"a\":1}"}}, {"all", {"1"}}},
       "/v1.48/containers/json?all=1&filters=%7B%22a%22%3A1%7D"},
      {"blank is plus", "/images/search", {{"term", {"a b"}}}, "/v1.48/images/search?term=a+b"},
      {"several values keep order", "/x", {{"k", {"2", "1"}}}, "/v1.48/x?k=2&k=1"},
      {"cleaned", "//a/./b/../c/", {}, "/v1.48/a/c"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(f.client->getAPIPath(kBg, tc.path, tc.query), tc.want);
    auto r = f.client->get(kBg, tc.path, tc.query, {});
    ASSERT_FALSE(r.err) << r.err.Message();
    ensureReaderClosed(r.resp);
    EXPECT_EQ(f.Requests().back().Target, tc.want);
  }
  auto based = NewClientWithOpts({WithHost("tcp://127.0.0.1:1/base/"), WithVersion("v1.40")});
  ASSERT_TRUE(based.ok());
  EXPECT_EQ((*based)->getAPIPath(kBg, "/info", {}), "/base/v1.40/info");
}

TEST(Pipeline, CancelledAndExpiredRequests) {
  std::atomic<bool> release{false};
  Fixture f([&](const RecordedRequest&) {
    Reply r;
    r.Raw = [&](netconn::Conn& conn) {
      char buf[16];
      while (!release && conn.Read(buf, sizeof(buf)).ok()) {
      }
    };
    return r;
  });
  {
    SCOPED_TRACE("cancelled");
    auto [ctx, cancel] = base::WithCancel(kBg);
    std::thread t([&, cancel = cancel] {
      while (f.Requests().empty()) std::this_thread::yield();
      cancel();
    });
    auto r = f.client->get(ctx, "/wait", {}, {});
    t.join();
    EXPECT_FALSE(r.resp);
    EXPECT_EQ(Categories(r.err), std::vector<std::string>{"cancelled"});
  }
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(50));
    auto r = f.client->get(ctx, "/wait", {}, {});
    cancel();
    EXPECT_FALSE(r.resp);
    EXPECT_EQ(Categories(r.err), std::vector<std::string>{"deadline"});
  }
  {
    SCOPED_TRACE("the client's own time limit");
    auto c = NewClientWithOpts({WithHost(f.engine->Host()), WithTimeout(std::chrono::milliseconds(50))});
    ASSERT_TRUE(c.ok());
    auto r = (*c)->get(kBg, "/wait", {}, {});
    EXPECT_FALSE(r.resp);
    EXPECT_EQ(Categories(r.err), std::vector<std::string>{"deadline"});
  }
  release = true;
}

TEST(Pipeline, ConnectionFailures) {
  platform::testing::TempDir dir;
  {
    SCOPED_TRACE("no engine on the socket");
    std::string host = "unix://" + dir.Join("none.sock");
    auto c = NewClientWithOpts({WithHost(host)});
    ASSERT_TRUE(c.ok());
    auto r = (*c)->get(kBg, "/info", {}, {});
    EXPECT_FALSE(r.resp);
    EXPECT_TRUE(IsErrConnectionFailed(r.err));
    EXPECT_EQ(r.err.Message(), "Cannot connect to the Norvak daemon at " + host + ". Is the norvak daemon running?");
  }
  {
    SCOPED_TRACE("default pipe missing");
    platform::testing::ScopedEnv env;
    env.Set("NORVAK_PIPE_DIR", dir.path());
    auto c = NewClientWithOpts({});
    ASSERT_TRUE(c.ok());
    auto r = (*c)->get(kBg, "/info", {}, {});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(IsErrConnectionFailed(r.err));
    const std::string text = r.err.Message();
    const std::string hint = ::geteuid() == 0 ? "this error may indicate that the norvak daemon is not running"
                                              : "in the default daemon configuration on Windows, the norvak client "
                                                "must be run with elevated privileges to connect";
    EXPECT_EQ(text.rfind("error during connect: " + hint + ": Get \"", 0), 0u) << text;
    EXPECT_NE(text.find("open //./pipe/norvak_engine: no such file or directory"), std::string::npos) << text;
  }
  EXPECT_EQ(connectionFailed("").Message(),
            "Cannot connect to the Norvak daemon. Is the norvak daemon running on this host?");
}

// Only a user the socket shuts out sees the permission hint, so a child acts as nobody.
TEST(Pipeline, PermissionDeniedNamesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  platform::testing::TempDir dir;
  const std::string path = dir.Join("engine.sock");
  auto listener = socket::ListenUnix("unix://" + path);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string host = "unix://" + path;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    constexpr uid_t kNobody = 65534;
    if (::syscall(SYS_setresuid, -1, kNobody, -1) != 0) ::_exit(2);
    auto c = NewClientWithOpts({WithHost(host)});
    if (!c.ok()) ::_exit(3);
    auto r = (*c)->get(kBg, "/info", {}, {});
    std::string report = (IsErrConnectionFailed(r.err) ? "connection failed: " : "other: ") + r.err.Message();
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report.rfind("connection failed: permission denied while trying to connect to the Norvak daemon socket at " +
                             host + ": ",
                         0),
            0u)
      << report;
  EXPECT_TRUE(base::HasSuffix(report, "permission denied")) << report;
}

TEST(Helpers, IdentifiersOSAndPlatforms) {
  auto empty = trimID("container", " \t\n");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "invalid container name or ID: value is empty");
  EXPECT_TRUE(errdefs::IsInvalidParameter(empty.error()));
  EXPECT_EQ(*trimID("volume", "  data "), "data");

  auto nf = objectNotFoundError("image", "busybox");
  EXPECT_EQ(nf.Message(), "Error: No such image: busybox");
  EXPECT_TRUE(errdefs::IsNotFound(base::Wrap(nf, "inspect")));

  struct OSCase {
    std::string header, want;
  };
  for (const auto& tc : {OSCase{"Norvak/24.0.7 (linux)", "linux"}, OSCase{"Norvak/1.0 \t(windows)", "windows"},
                         OSCase{"Norvak/24.0.7 linux", ""}, OSCase{"Other/1 (linux)", ""},
                         OSCase{"Norvak/ (linux)", ""}}) {
    SCOPED_TRACE(tc.header);
    EXPECT_EQ(getNorvakOS(tc.header), tc.want);
  }

  EXPECT_TRUE(encodePlatforms({})->empty());
  types::Platform linux_amd64{"amd64", "linux", "", {}, ""};
  types::Platform arm{"arm64", "linux", "", {}, "v8"};
  auto texts = encodePlatforms({linux_amd64, arm, linux_amd64});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::vector<std::string>{R"({"architecture":"amd64","os":"linux"})",
                                              R"({"architecture":"arm64","os":"linux","variant":"v8"})"}));
}

}  // namespace
}  // namespace norvak::engineclient::client
