/*
 * Checks the upgrade calls against scripted servers and, where one is available, a real engine.
 * StartEngine hands each connection to a function that writes the raw answer bytes, so a test
 * decides exactly what follows the 101. The client side then writes input, half-closes and
 * collects the output with ReadFrames or a plain read loop. That order matters with
 * UpgradeAndEcho, which sends its last frames only after the input has ended. The fixture at the
 * end repeats attach on a real container and compares it with the container's logs.
 */
#include "engineclient/client/hijack.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/json_any.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "platform/env_testing.h"

namespace norvak::engineclient::client {
namespace {

using stdcopy::StdType;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;
using httpclient::httptest::Server;

// A test engine whose every answer is written by raw on the connection.
std::unique_ptr<Server> StartEngine(const std::string& unix_path,
                                    std::function<void(netconn::Conn&, const RecordedRequest&)> raw) {
  base::Result<std::unique_ptr<Server>> server = Server::Start(
      [raw](const RecordedRequest& req) {
        Reply reply;
        // req is captured by value because it is a reference parameter of the handler, and Raw is
        // run from the reply after the handler has returned.
        reply.Raw = [raw, req](netconn::Conn& conn) { raw(conn, req); };
        return reply;
      },
      {.unix_path = unix_path});
  // Throws because the fatal ASSERT macros of googletest work only in functions that return void.
  if (!server.ok()) throw std::runtime_error(server.error().Message());
  return std::move(*server);
}

std::string Host(const Server& server) {
  const std::string addr = server.Addr();
  return addr.starts_with("/") ? "unix://" + addr : "tcp://" + addr;
}

// What the client sends until it half-closes or closes.
std::string ReadToEnd(netconn::Conn& conn) {
  std::string got;
  char buf[4096];
  while (true) {
    auto n = conn.Read(buf, sizeof buf);
    // The end of the stream arrives as an error like ErrEOF, so it is not told apart from a broken
    // connection: both return what was read so far.
    if (!n.ok()) return got;
    got.append(buf, *n);
  }
}

ClientPtr MustClient(std::vector<Opt> opts) {
  base::Result<ClientPtr> cli = NewClientWithOpts(std::move(opts));
  if (!cli.ok()) throw std::runtime_error(cli.error().Message());
  return *cli;
}

std::string Frame(StdType t, std::string_view payload) {
  std::string out;
  stdcopy::AppendFrame(out, t, payload);
  return out;
}

// Demultiplexes what is left of the upgraded stream.
struct Output {
  std::string out, err;
  stdcopy::CopyResult result;
};
// Reads through Reader, not Conn, so that bytes already buffered are not skipped. It returns when
// StdCopy stops, at the end of the stream or on an error, and leaves the error in result for the
// test to check.
Output ReadFrames(HijackedResponse& resp) {
  Output o;
  // Each sink reports the full size of what it was given, so StdCopy never sees a short write.
  auto sink = [](std::string& s) {
    return [&s](std::string_view d) -> base::Result<size_t> {
      s.append(d);
      return d.size();
    };
  };
  o.result = stdcopy::StdCopy(sink(o.out), sink(o.err),
                              [&](char* buf, size_t n) { return resp.Reader.Read(buf, n); });
  return o;
}

constexpr std::string_view kMultiplexed = "application/vnd.norvak.multiplexed-stream";

// Answers the upgrade and, in the same write, the first output; then echoes the input it
// got until the client half-closed.
void UpgradeAndEcho(netconn::Conn& conn, const RecordedRequest&) {
  std::string reply = "HTTP/1.1 101 UPGRADED\r\nContent-Type: ";
  reply.append(kMultiplexed).append("\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
  reply.append(Frame(StdType::Stdout, "early output;"));
  ASSERT_TRUE(conn.Write(reply.data(), reply.size()).ok());
  // Blocks until the client ends its input. A test that waits for the echo without calling
  // CloseWrite first would leave both sides waiting for each other.
  const std::string input = ReadToEnd(conn);
  // The client may be gone already: a test that only looks at the connection closes early.
  const std::string rest = Frame(StdType::Stdout, "echo:" + input) + Frame(StdType::Stderr, "done");
  conn.Write(rest.data(), rest.size()).IgnoreError();  // the client side checks what arrived
}

// Runs the same exchange on both sides of the 1.42 limit; only the reported media type may differ,
// not the bytes of the stream.
TEST(PostHijackedTest, StreamsBothWaysAndKeepsEarlyBytes) {
  struct Case {
    std::string version;
    std::string media_type;
  };
  // Below 1.42 the engine's content type does not tell the stream's kind and is dropped.
  const std::vector<Case> cases = {{"1.41", ""}, {"1.42", std::string(kMultiplexed)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    platform::testing::TempDir dir;
    auto engine = StartEngine(dir.Join("engine.sock"), UpgradeAndEcho);
    ClientPtr cli = MustClient({WithHost(Host(*engine)), WithVersion(c.version)});

    base::Result<HijackedResponse> resp = postHijacked(*cli, base::Context::Background(), "/containers/c1/attach",
                                                       {{"stream", {"1"}}, {"stdout", {"1"}}}, nullptr, {});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    // For 1.41 the expected pair is an empty string and false, for 1.42 the multiplexed type and
    // true.
    EXPECT_EQ(resp->MediaType(), std::make_pair(c.media_type, !c.media_type.empty()));
    ASSERT_TRUE(resp->Conn->Write("input", 5).ok());
    // An Error tests as true when it holds a failure, so ASSERT_FALSE means success. The
    // half-close must come before ReadFrames, since the engine echoes only then.
    ASSERT_FALSE(resp->CloseWrite());
    Output o = ReadFrames(*resp);
    resp->Close();
    EXPECT_FALSE(o.result.err) << o.result.err.Message();
    // The first 13 characters came in the same write as the 101 headers. Losing them would mean
    // that the upgrade dropped whatever was read along with the answer.
    EXPECT_EQ(o.out, "early output;echo:input");
    EXPECT_EQ(o.err, "done");

    // The upgrade is the sole request the engine sees: no separate call comes before it.
    ASSERT_EQ(engine->Requests().size(), 1u);
    const RecordedRequest req = engine->Requests()[0];
    EXPECT_EQ(req.Method, "POST");
    // The parameters come out sorted by key, stdout before stream, although the call above names
    // stream first.
    EXPECT_EQ(req.Target, "/v" + c.version + "/containers/c1/attach?stdout=1&stream=1");
    EXPECT_EQ(req.Header.Get("Connection"), "Upgrade");
    EXPECT_EQ(req.Header.Get("Upgrade"), "tcp");
  }
}

// The engine sends the request body back as a stdout frame, so the output shows exactly what was
// sent.
TEST(PostHijackedTest, SendsTheBodyAsJSON) {
  platform::testing::TempDir dir;
  auto engine = StartEngine(dir.Join("engine.sock"), [](netconn::Conn& conn, const RecordedRequest& req) {
    const std::string reply = "HTTP/1.1 101 UPGRADED\r\n\r\n" + Frame(StdType::Stdout, req.Body);
    conn.Write(reply.data(), reply.size()).IgnoreError();  // the client side checks what arrived
  });
  ClientPtr cli = MustClient({WithHost(Host(*engine))});
  // A std::map keeps its keys sorted, which fixes the order of the JSON text compared below.
  const std::map<std::string, bool> config = {{"Detach", false}, {"Tty", false}};
  base::Result<HijackedResponse> resp =
      postHijacked(*cli, base::Context::Background(), "/exec/e1/start", {}, config, {});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  Output o = ReadFrames(*resp);
  resp->Close();
  // The line break at the end belongs to the encoded body; it is not added by the engine or the
  // framing.
  EXPECT_EQ(o.out, "{\"Detach\":false,\"Tty\":false}\n");
  // A body with no content type named by the caller is sent as plain text.
  EXPECT_EQ(engine->Requests().at(0).Header.Get("Content-Type"), "text/plain");
}

// Covers two separate ways to fail: an engine that answers but does not switch, and a socket that
// nobody listens on.
TEST(PostHijackedTest, ReportsFailures) {
  platform::testing::TempDir dir;
  auto refusing = StartEngine(dir.Join("refusing.sock"), [](netconn::Conn& conn, const RecordedRequest&) {
    // The Content-Length of 29 is the 27 characters of the JSON object plus its two line breaks.
    const std::string reply =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 29\r\n\r\n"
        "{\"message\":\"no such thing\"}\n\n";
    conn.Write(reply.data(), reply.size()).IgnoreError();  // the client side checks what arrived
  });
  ClientPtr refused = MustClient({WithHost(Host(*refusing))});
  base::Result<HijackedResponse> r1 =
      postHijacked(*refused, base::Context::Background(), "/containers/x/attach", {}, nullptr, {});
  ASSERT_FALSE(r1.ok());
  // The error carries the protocol and the status only; the message in the engine's JSON body is
  // not part of it.
  EXPECT_EQ(r1.error().Message(), "unable to upgrade to tcp, received 404");

  ClientPtr absent = MustClient({WithHost("unix://" + dir.path() + "/absent.sock")});
  base::Result<HijackedResponse> r2 =
      postHijacked(*absent, base::Context::Background(), "/containers/x/attach", {}, nullptr, {});
  ASSERT_FALSE(r2.ok());
  // Only the start is compared, because the cause that follows the colon is the text of the failed
  // dial and can differ between systems.
  EXPECT_TRUE(r2.error().Message().starts_with(
      "cannot connect to the Norvak daemon. Is 'norvak daemon' running on this host?: "))
      << r2.error().Message();
}

TEST(PostHijackedTest, KeepAliveOnlyOnTCP) {
  platform::testing::TempDir dir;
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    // An empty path makes the server listen on TCP instead of a Unix socket, and Host then builds
    // the matching address.
    auto engine = StartEngine(tcp ? "" : dir.Join("engine.sock"), UpgradeAndEcho);
    ClientPtr cli = MustClient({WithHost(Host(*engine))});
    base::Result<HijackedResponse> resp =
        postHijacked(*cli, base::Context::Background(), "/containers/c1/attach", {}, nullptr, {});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    int on = 0;
    socklen_t len = sizeof on;
    // Asks the kernel for the state of the client's own socket, so the test sees the option in
    // effect and not just that a setter was called.
    ASSERT_EQ(::getsockopt(httpclient::PollFd(*resp->Conn), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on != 0, tcp);
    if (tcp) {
      int idle = 0;
      // getsockopt overwrites len with the size it returned, so it is set again before the next
      // call.
      len = sizeof idle;
      ASSERT_EQ(::getsockopt(httpclient::PollFd(*resp->Conn), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
      // Matches kKeepAlivePeriodSeconds in hijack.cpp; the two must change together.
      EXPECT_EQ(idle, 30);
    }
    // Ends the input so that UpgradeAndEcho leaves ReadToEnd and its handler can finish.
    EXPECT_FALSE(resp->CloseWrite());
    resp->Close();
  }
}

// DialHijack returns a bare connection, so the early bytes must come from the connection itself,
// with no Reader to hold them.
TEST(DialHijackTest, SendsTheURLAsGivenWithAllHeaders) {
  platform::testing::TempDir dir;
  auto engine = StartEngine(dir.Join("engine.sock"), [](netconn::Conn& conn, const RecordedRequest&) {
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\nhello;";
    conn.Write(reply.data(), reply.size()).IgnoreError();  // the client side checks what arrived
    const std::string input = ReadToEnd(conn);
    conn.Write(input.data(), input.size()).IgnoreError();  // the client side checks what arrived
  });
  // X-Custom is set on the client and X-Meta on the single call; both must reach the engine in the
  // same request.
  ClientPtr cli = MustClient({WithHost(Host(*engine)), WithHTTPHeaders({{"X-Custom", "c"}})});
  Headers meta;
  meta.Set("X-Meta", "m");
  base::Result<std::unique_ptr<netconn::Conn>> conn =
      DialHijack(*cli, base::Context::Background(), "/session", "h2c", meta);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("ping", 4).ok());
  ASSERT_FALSE((*conn)->CloseWrite());
  std::string got;
  char buf[64];
  while (true) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  // "hello;" came with the 101 answer and "ping" is the echo sent after the half-close, so the
  // order is fixed.
  EXPECT_EQ(got, "hello;ping");
  const RecordedRequest req = engine->Requests().at(0);
  EXPECT_EQ(req.Method, "POST");
  // There is no /v prefix here, unlike the targets that postHijacked produces.
  EXPECT_EQ(req.Target, "/session");
  EXPECT_EQ(req.Header.Get("Upgrade"), "h2c");
  EXPECT_EQ(req.Header.Get("Connection"), "Upgrade");
  EXPECT_EQ(req.Header.Get("X-Custom"), "c");
  EXPECT_EQ(req.Header.Get("X-Meta"), "m");
}


// A busybox container on a real engine whose command writes one line to each stream.
class HijackRealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on engine_ and
    // cli_ being set.
    if (!enginetest::Available()) GTEST_SKIP() << "no engine program on this machine";
    base::Result<std::unique_ptr<enginetest::Engine>> engine = enginetest::Engine::Start();
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    engine_ = std::move(*engine);
    base::Result<std::string> image = engine_->ImportBusybox();
    ASSERT_TRUE(image.ok()) << image.error().Message();
    cli_ = MustClient({WithHost(engine_->Host()), WithAPIVersionNegotiation()});
  }

  // Creates the container and returns its identifier.
  std::string Create(const std::string& script) {
    const base::json::Any config = {{"Image", "localhost/busybox:latest"},
                                    {"Cmd", {"/bin/sh", "-c", script}},
                                    {"AttachStdout", true},
                                    {"AttachStderr", true}};
    RequestResult r = cli_->post(ctx_, "/containers/create", {}, config, {});
    EXPECT_FALSE(r.err) << r.err.Message();
    // The check above does not stop a function that returns a value, so an empty identifier tells
    // the caller, which must assert on it.
    if (r.err) return "";
    base::Result<std::string> body = httpclient::ReadAll(*r.resp->Body);
    EXPECT_FALSE(r.resp->Body->Close());
    base::json::Any created;
    EXPECT_FALSE(base::json::Unmarshal(body.ok() ? *body : "", created));
    return created.value("Id", "");
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before cli_ and so destroyed after it: the fixture drops its client before the engine
  // goes away.
  std::unique_ptr<enginetest::Engine> engine_;
  ClientPtr cli_;
};

TEST_F(HijackRealEngineTest, AttachAndLogsSplitTheStreams) {
  const std::string id = Create("echo to-out; echo to-err >&2; echo more-out");
  ASSERT_FALSE(id.empty());

  // Attaches before the start, so the short command cannot write anything before the stream is
  // there to carry it.
  base::Result<HijackedResponse> attach = postHijacked(
      *cli_, ctx_, "/containers/" + id + "/attach", {{"stream", {"1"}}, {"stdout", {"1"}}, {"stderr", {"1"}}}, nullptr,
      {});
  ASSERT_TRUE(attach.ok()) << attach.error().Message();
  // The engine speaks an API below 1.42: the content type is not passed on.
  EXPECT_EQ(attach->MediaType(), std::make_pair(std::string(), false));
  RequestResult started = cli_->post(ctx_, "/containers/" + id + "/start", {}, nullptr, {});
  ASSERT_FALSE(started.err) << started.err.Message();
  // The start answer is of no further use, so it is released before the output is read.
  ensureReaderClosed(started.resp);
  Output attached = ReadFrames(*attach);
  attach->Close();
  EXPECT_FALSE(attached.result.err) << attached.result.err.Message();
  // Order is checked within each stream only; how the stderr line falls between the two stdout
  // lines is left open.
  EXPECT_EQ(attached.out, "to-out\nmore-out\n");
  EXPECT_EQ(attached.err, "to-err\n");

  // The logs are an ordinary GET whose body has the same framing, so StdCopy reads the body
  // directly where attach went through Reader.
  RequestResult logs =
      cli_->get(ctx_, "/containers/" + id + "/logs", {{"stdout", {"1"}}, {"stderr", {"1"}}}, {});
  ASSERT_FALSE(logs.err) << logs.err.Message();
  std::string out, err;
  auto sink = [](std::string& s) {
    return [&s](std::string_view d) -> base::Result<size_t> {
      s.append(d);
      return d.size();
    };
  };
  stdcopy::CopyResult copied =
      stdcopy::StdCopy(sink(out), sink(err), [&](char* buf, size_t n) { return logs.resp->Body->Read(buf, n); });
  EXPECT_FALSE(logs.resp->Body->Close());
  EXPECT_FALSE(copied.err) << copied.err.Message();
  // written counts payload only, without frame headers: 16 bytes of stdout and 7 of stderr make
  // 23.
  EXPECT_EQ(copied.written, static_cast<int64_t>(out.size() + err.size()));
  EXPECT_EQ(out, "to-out\nmore-out\n");
  EXPECT_EQ(err, "to-err\n");
}

// Expects from a real engine the same message that the scripted 404 gives in ReportsFailures.
TEST_F(HijackRealEngineTest, AttachToAMissingContainerIsRefused) {
  base::Result<HijackedResponse> attach =
      postHijacked(*cli_, ctx_, "/containers/no-such-container/attach", {{"stream", {"1"}}}, nullptr, {});
  ASSERT_FALSE(attach.ok());
  EXPECT_EQ(attach.error().Message(), "unable to upgrade to tcp, received 404");
}

}  // namespace
}  // namespace norvak::engineclient::client
