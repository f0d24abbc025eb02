/*
 * Sends HTTP requests to a real engine through a proxy socket and compares the answers with what
 * the engine says when asked directly. One engine, one temporary directory and one plain proxy are
 * shared by the suite through static pointers, so containers that one test leaves behind stay
 * visible to the next. Tests of rewriting, port checks and volume sharing start a proxy of their
 * own on another socket in the same directory, in front of the same engine. Creating through one
 * socket and inspecting through the other separates what the engine holds from what the client is
 * shown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/ports_rewriter.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::proxy {
namespace {

using engineclient::enginetest::Engine;

// The status is text: the code curl printed, such as "204", or a "curl failed: " message when
// there was no output to split.
struct CurlResult {
  std::string status;
  std::string body;
};

// One request with curl on the Unix socket `sock`.
CurlResult Curl(const std::string& sock, const std::string& method, const std::string& target,
                std::vector<std::string> extra = {}) {
  // With these options the body goes to standard output, followed by a newline and the status
  // code, so one captured string carries both. The time limit ends a request whose stream would
  // otherwise stay open.
  std::vector<std::string> args = {"-s", "--max-time", "30", "--unix-socket", sock, "-X", method, "-w", "\n%{http_code}", "-o", "-"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The host in the URL only fills the Host header; the connection goes to the socket given above.
  args.push_back("http://engine" + target);
  base::Command cmd("curl", args);
  auto [out, err] = cmd.Output();
  CurlResult r;
  // The search runs from the end because a body may hold newlines itself: "a\nb\n200" splits into
  // the body "a\nb" and the status "200".
  auto nl = out.rfind('\n');
  // Without a newline curl did not reach its final write, so the error goes into the status, where
  // a comparison with an expected code fails and prints it.
  if (nl == std::string::npos) return {"curl failed: " + (err ? err.Message() : out), ""};
  r.status = out.substr(nl + 1);
  r.body = out.substr(0, nl);
  return r;
}


int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts the engine and the plain proxy once for all tests. A failure during that start is kept in
// start_error_ and reported by SetUp, so each test fails with the reason; a null start_error_
// means the start succeeded or was not tried.
class ProxyEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without an engine service all four pointers stay null, which SetUp turns into a skip and
    // TearDownTestSuite can delete harmlessly.
    if (!engineclient::enginetest::Available()) return;
    auto e = Engine::Start();
    if (!e.ok()) {
      start_error_ = new std::string(e.error().Message());
      // Leaves engine_, dir_ and proxy_ null, so nothing may use them once start_error_ is set.
      return;
    }
    engine_ = e->release();
    // A failed import does not return: the remaining objects are still made, and the recorded
    // message makes SetUp fail before a test body runs.
    if (auto id = engine_->ImportBusybox(); !id.ok()) start_error_ = new std::string(id.error().Message());
    dir_ = new platform::testing::TempDir();
    RouterConfig cfg;
    cfg.Dialer = NewSocketDialer(engine_->Socket(), "podman");
    proxy_ = new testing::RunningProxy(std::move(cfg), dir_->Join("proxy.sock"));
  }
  static void TearDownTestSuite() {
    // The proxy goes first, because its socket lies in the directory and its dialer leads to the
    // engine.
    delete proxy_;
    delete dir_;
    delete engine_;  // removes containers, firewall chains and cgroups it made
    delete start_error_;
    // Cleared so that a repeated run of the suite in the same process starts from null, above all
    // for start_error_, whose old value would fail each SetUp.
    proxy_ = nullptr;
    dir_ = nullptr;
    engine_ = nullptr;
    start_error_ = nullptr;
  }
  void SetUp() override {
    if (!engineclient::enginetest::Available()) GTEST_SKIP() << "the engine service is not installed";
    // This check must come before proxy_ is used, since proxy_ is null when the engine did not
    // start. The message is read only when the check fails, and then the pointer is not null.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    ASSERT_TRUE(proxy_->ok());
  }
  static std::string ProxySock() { return dir_->Join("proxy.sock"); }
  static std::string EngineSock() { return engine_->Socket(); }

  // Both ways at once, the same request: through the proxy and straight to the engine.
  static std::pair<CurlResult, CurlResult> Both(const std::string& method, const std::string& target,
                                                std::vector<std::string> extra = {}) {
    // The direct request runs on its own thread while the proxied one runs here, so both are in
    // flight together. The references it captures stay valid because get() waits for it before the
    // function returns. The engine sees the request twice, so it must be one that can be repeated.
    auto direct = std::async(std::launch::async, [&] { return Curl(EngineSock(), method, target, extra); });
    CurlResult via = Curl(ProxySock(), method, target, extra);
    return {via, direct.get()};
  }

  // Creates a container through the given socket and returns its 64-character id, or "" when the
  // answer has none. A wrong status is recorded without stopping the test, so callers assert that
  // the id is not empty.
  static std::string Create(const std::string& sock, const std::string& body) {
    auto r = Curl(sock, "POST", "/v1.41/containers/create", {"-H", "Content-Type: application/json", "-d", body});
    EXPECT_EQ(r.status, "201") << r.body;
    auto at = r.body.find("\"Id\":\"");
    if (at == std::string::npos) return "";
    // The marker "Id":" with its quotes is 6 characters long, so a match at position 1 puts the
    // start of the id at position 7.
    return r.body.substr(at + 6, 64);
  }

  static Engine* engine_;
  static platform::testing::TempDir* dir_;
  static testing::RunningProxy* proxy_;
  static std::string* start_error_;
};
Engine* ProxyEngineTest::engine_ = nullptr;
platform::testing::TempDir* ProxyEngineTest::dir_ = nullptr;
testing::RunningProxy* ProxyEngineTest::proxy_ = nullptr;
std::string* ProxyEngineTest::start_error_ = nullptr;

TEST_F(ProxyEngineTest, PlainRequestsAnswerAsTheEngineDoes) {
  // The list mixes successes with lookups of a container that does not exist, so error answers are
  // compared as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/_ping"},
      {"HEAD", "/_ping"},
      {"GET", "/v1.41/version"},
      {"GET", "/v1.41/containers/json?all=1"},
      {"GET", "/v1.41/images/json"},
      {"GET", "/v1.41/images/localhost/busybox:latest/json"},
      {"GET", "/v1.41/containers/no-such-container/json"},
      {"DELETE", "/v1.41/containers/no-such-container"},
      {"GET", "/v1.41/volumes"},
      {"GET", "/v1.41/networks/podman"},
  };
  for (const auto& [method, target] : cases) {
    std::vector<std::string> extra;
    // Setting only the method to HEAD would leave curl waiting for the body that Content-Length
    // announces; -I tells it that none follows.
    if (method == "HEAD") extra = {"-I"};
    auto [via, direct] = Both(method, target, extra);
    EXPECT_EQ(via.status, direct.status) << method << " " << target;
    // With -I the output is the header block, where a field such as Date may differ between two
    // answers, so only the status is compared.
    if (method != "HEAD") {
      EXPECT_EQ(via.body, direct.body) << method << " " << target;
    }
  }
}

TEST_F(ProxyEngineTest, CreateStartLogsAndEventsMatchTheEngine) {
  std::string data = dir_->Join("data");
  std::filesystem::create_directories(data);
  std::ofstream(data + "/f") << "from the host";
  // Taken before the container is created, so that its create event cannot fall before the start
  // of the event query.
  int64_t since = UnixNow();
  // The same host directory is mounted twice, once through Binds and once through Mounts, so both
  // forms are carried. The command writes to both output streams, and the empty HostPort leaves
  // the choice of port to the engine.
  std::string body = R"({"Image":"localhost/busybox:latest","Cmd":["sh","-c","cat /data/f; echo; cat /m/f; echo; echo err >&2"],
    "Labels":{"test":"proxy"},"ExposedPorts":{"80/tcp":{}},
    "HostConfig":{"Binds":[")" + data + R"(:/data:ro"],
                  "Mounts":[{"Type":"bind","Source":")" + data + R"(","Target":"/m","ReadOnly":true}],
                  "PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]}}})";
  std::string id = Create(ProxySock(), body);
  ASSERT_FALSE(id.empty());
  auto [via_inspect, direct_inspect] = Both("GET", "/v1.41/containers/" + id + "/json");
  EXPECT_EQ(via_inspect.body, direct_inspect.body);
  EXPECT_TRUE(base::Contains(direct_inspect.body, data + ":/data:ro")) << direct_inspect.body;

  auto start = Curl(ProxySock(), "POST", "/v1.41/containers/" + id + "/start");
  EXPECT_EQ(start.status, "204") << start.body;
  // The wait returns once the container has exited. That lets the log requests below end although
  // they follow the output, and gives both readers the same complete log.
  auto wait = Curl(ProxySock(), "POST", "/v1.41/containers/" + id + "/wait");
  EXPECT_EQ(wait.status, "200") << wait.body;
  EXPECT_TRUE(base::Contains(wait.body, "\"StatusCode\":0")) << wait.body;

  auto [via_logs, direct_logs] = Both("GET", "/v1.41/containers/" + id + "/logs?follow=1&stdout=1&stderr=1");
  EXPECT_EQ(via_logs.status, "200");
  EXPECT_EQ(via_logs.body, direct_logs.body);
  EXPECT_TRUE(base::Contains(via_logs.body, "from the host")) << via_logs.body;
  EXPECT_TRUE(base::Contains(via_logs.body, "err")) << via_logs.body;

  // Only events that happened before the query, so both streams see the same ones. The
  // engine writes its event log behind the calls, so the query is repeated until the
  // container's events are there (bounded; a loaded machine may need a moment).
  std::string filters = base::QueryEscape(R"({"type":["container"],"label":["test=proxy"],"event":["create","start","die"]})");
  // Declared outside the callback so that the last pair of answers outlives the wait and the
  // checks can print it.
  std::pair<CurlResult, CurlResult> answers;
  (void)testmain::WaitUntil([&] {
    // UnixNow drops the fraction of a second, so the window is widened by one on each side: a
    // start at 1000 asks from 999. The upper end is computed anew on each try and also makes the
    // event stream end.
    std::string events = "/v1.41/events?since=" + std::to_string(since - 1) +
                         "&until=" + std::to_string(UnixNow() + 1) + "&filters=" + filters;
    answers = Both("GET", events);
    return base::Contains(answers.first.body, id) && base::Contains(answers.second.body, id);
  });  // the checks below say what was missing
  auto& [via_events, direct_events] = answers;
  EXPECT_EQ(via_events.status, "200");
  EXPECT_EQ(via_events.body, direct_events.body);
  EXPECT_TRUE(base::Contains(via_events.body, id)) << via_events.body;
}

TEST_F(ProxyEngineTest, AttachAndExecAreCarriedRaw) {
  // The command copies its input to its output and ends with that input, so the container is still
  // running when the attach arrives.
  std::string id = Create(ProxySock(), R"({"Image":"localhost/busybox:latest","Cmd":["cat"],
      "OpenStdin":true,"StdinOnce":true,"AttachStdin":true,"AttachStdout":true,"AttachStderr":true})");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Curl(ProxySock(), "POST", "/v1.41/containers/" + id + "/start").status, "204");
  // The input text follows the blank line of the request directly, so bytes that arrive together
  // with the headers must reach the container too. The half close then ends the input while the
  // output is still being read.
  std::string got = testing::RawExchange(
      ProxySock(),
      "POST /v1.41/containers/" + id + "/attach?stream=1&stdin=1&stdout=1&stderr=1 HTTP/1.1\r\nHost: engine\r\n"
      "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\nthrough the proxy\n",
      /*half_close=*/true);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  // Output frames carry the stream's bytes after an 8-byte header each.
  EXPECT_TRUE(base::Contains(got, "through the proxy\n")) << got;

  // An exec needs a running container, and the long sleep keeps this one alive until it is removed
  // at the end.
  std::string sleeper = Create(ProxySock(), R"({"Image":"localhost/busybox:latest","Cmd":["sleep","600"]})");
  ASSERT_EQ(Curl(ProxySock(), "POST", "/v1.41/containers/" + sleeper + "/start").status, "204");
  auto exec = Curl(ProxySock(), "POST", "/v1.41/containers/" + sleeper + "/exec",
                   {"-H", "Content-Type: application/json", "-d",
                    R"({"Cmd":["sh","-c","echo exec-out; echo exec-err >&2"],"AttachStdout":true,"AttachStderr":true})"});
  ASSERT_EQ(exec.status, "201") << exec.body;
  std::string exec_id = exec.body.substr(exec.body.find("\"Id\":\"") + 6, 64);
  // Without a terminal the two output streams stay apart in frames of their own, and without
  // detaching the output comes back on this connection.
  std::string start_body = R"({"Detach":false,"Tty":false})";
  // Content-Length is computed from the body because the bytes after it belong to the raw stream,
  // not to the request.
  got = testing::RawExchange(ProxySock(), "POST /v1.41/exec/" + exec_id +
                                              "/start HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\n"
                                              "Connection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: " +
                                              std::to_string(start_body.size()) + "\r\n\r\n" + start_body);
  EXPECT_TRUE(base::Contains(got, "exec-out\n")) << got;
  EXPECT_TRUE(base::Contains(got, "exec-err\n")) << got;
  (void)Curl(EngineSock(), "DELETE", "/v1.41/containers/" + sleeper + "?force=1&t=0");
}

TEST_F(ProxyEngineTest, ImageImportStreamsItsBodyAndProgress) {
  std::string tarball = engine_->Dir() + "/busybox.tar";
  ASSERT_TRUE(std::filesystem::exists(tarball));
  // The value "-" for fromSrc makes the engine read the archive from the request body, and
  // --data-binary sends the file without changing its bytes.
  auto r = Curl(ProxySock(), "POST", "/v1.41/images/create?fromSrc=-&repo=localhost/imported&tag=v1",
                {"-H", "Content-Type: application/x-tar", "--data-binary", "@" + tarball});
  EXPECT_EQ(r.status, "200") << r.body;
  EXPECT_TRUE(base::Contains(r.body, "\"status\"") || base::Contains(r.body, "\"stream\"")) << r.body;
  auto id_at = r.body.find("sha256:");
  ASSERT_NE(id_at, std::string::npos) << r.body;
  // "sha256:" is 7 characters long and 64 hexadecimal digits follow it. Asking the engine directly
  // proves that the image was stored, not just that progress was reported.
  auto inspect = Curl(EngineSock(), "GET", "/v1.41/images/" + r.body.substr(id_at + 7, 64) + "/json");
  EXPECT_EQ(inspect.status, "200") << inspect.body;
}

// Succeeds with an empty list, so the host address shown to the client in the next test cannot
// come from this lister.
class NoPublishedPorts : public ExposedPortLister {
 public:
  base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context&) override {
    return std::vector<backend::ports::PortForward>{};
  }
};

// A client asks for the engine socket and a host address; the engine gets what it can serve, and
// the client is shown what it asked for.
TEST_F(ProxyEngineTest, CreateRewritingIsUndoneForTheClient) {
  std::string shared = dir_->Join("proxied-socket-dir");
  std::filesystem::create_directories(shared);
  RouterConfig cfg;
  cfg.Dialer = NewSocketDialer(engine_->Socket(), "podman");
  cfg.MountRewriters = {NewEngineSocketRewriter([] { return Settings{}; }, shared, "")};
  cfg.PortsRewriter = NewPortsRewriter();
  cfg.ExposedPortLister = std::make_shared<NoPublishedPorts>();
  testing::RunningProxy rewriting(std::move(cfg), dir_->Join("rewriting.sock"));
  ASSERT_TRUE(rewriting.ok());
  const std::string sock = dir_->Join("rewriting.sock");

  std::string id = Create(sock, R"({"Image":"localhost/busybox:latest","Cmd":["true"],
      "HostConfig":{"Binds":["/var/run/norvak.sock:/s:ro"],
                    "PortBindings":{"80/tcp":[{"HostIp":"192.168.1.10","HostPort":"80"}]}}})");
  ASSERT_FALSE(id.empty());
  auto direct = Curl(EngineSock(), "GET", "/v1.41/containers/" + id + "/json");
  ASSERT_EQ(direct.status, "200");
  EXPECT_TRUE(base::Contains(direct.body, shared + ":/s:ro")) << direct.body;
  // The labels keep the client's original values next to the rewritten ones; the 0 is the position
  // of the bind in the request's list.
  EXPECT_TRUE(base::Contains(direct.body, R"("com.norvak.desktop.binds/0/Source":"/var/run/norvak.sock")"))
      << direct.body;
  EXPECT_TRUE(base::Contains(direct.body, R"("com.norvak.desktop.ports/80/tcp":"192.168.1.10:80")")) << direct.body;

  auto via = Curl(sock, "GET", "/v1.41/containers/" + id + "/json");
  ASSERT_EQ(via.status, "200");
  // The engine writes its own options after the mode ("ro,rprivate,rbind").
  EXPECT_TRUE(base::Contains(via.body, "[\"/var/run/norvak.sock:/s:ro")) << via.body;
  // The labels seen in the direct answer are bookkeeping and must not show up in the client's
  // view.
  EXPECT_FALSE(base::Contains(via.body, "com.norvak.desktop.")) << via.body;
  EXPECT_TRUE(base::Contains(via.body, R"("80/tcp":[{"HostIp":"192.168.1.10","HostPort":"80"}])")) << via.body;

  // An answer no rewriter changes comes back exactly as the engine wrote it.
  std::string plain = Create(EngineSock(), R"({"Image":"localhost/busybox:latest","Cmd":["true"]})");
  auto via_plain = Curl(sock, "GET", "/v1.41/containers/" + plain + "/json");
  auto direct_plain = Curl(EngineSock(), "GET", "/v1.41/containers/" + plain + "/json");
  EXPECT_EQ(via_plain.body, direct_plain.body);
  (void)Curl(EngineSock(), "DELETE", "/v1.41/containers/" + id + "?force=1");
  (void)Curl(EngineSock(), "DELETE", "/v1.41/containers/" + plain + "?force=1");
}

// Refuses port 18080 and approves the rest, noting each address it looks at. It stops at the first
// refusal: for ports 18081, 18080 and 18082 it notes two and returns the error.
class RefusePort : public ports::Approver {
 public:
  base::Error Approve(const std::vector<ports::Address>& addresses) override {
    std::lock_guard l(m);
    for (const auto& a : addresses) {
      seen.push_back(a.String());
      if (a.Port == 18080) return base::Error::New("listen tcp 0.0.0.0:18080: bind: address already in use");
    }
    return {};
  }
  // Guards seen, which is filled while the proxy handles a request and read by the test, so the
  // test locks it as well.
  std::mutex m;
  std::vector<std::string> seen;
};

// Notes each call before returning the configured error, so even a failing sharer leaves a record.
// Add writes one entry per volume, and none for a container without volumes.
class RecordingSharer : public VolumeSharer {
 public:
  base::Error Add(const base::Context&, base::Time, const std::string& id, const std::string&,
                  const std::vector<Volume>& volumes) override {
    std::lock_guard l(m);
    for (const auto& v : volumes) log.push_back("add " + id.substr(0, 12) + " " + v.Destination);
    return failing;
  }
  base::Error Remove(const base::Context&, base::Time, const std::string& id) override {
    std::lock_guard l(m);
    log.push_back("remove " + id.substr(0, 12));
    return failing;
  }
  std::mutex m;
  std::vector<std::string> log;
  // Empty by default, which means success. The test sets it before the proxy starts, so that write
  // needs no lock.
  base::Error failing;
};

// Before the engine starts a container, its host ports are checked; a refused start removes a
// container made to be removed, and a start the engine refuses withdraws the volume shares.
TEST_F(ProxyEngineTest, StartsAreCheckedBeforeTheEngineSeesThem) {
  auto approver = std::make_shared<RefusePort>();
  auto sharer = std::make_shared<RecordingSharer>();
  // A sharer that fails neither stops the others nor the start, and it is told in the log.
  auto broken = std::make_shared<RecordingSharer>();
  broken->failing = base::Error::New("the share service is gone");
  auto& log = logger::testing::CapturedLog::Get();
  RouterConfig cfg;
  cfg.Dialer = NewSocketDialer(engine_->Socket(), "podman");
  cfg.PortApprover = approver;
  // The failing sharer stands first, so the entries of the second one prove that the failure did
  // not end the loop.
  cfg.VolumeSharers = {broken, sharer};
  testing::RunningProxy checking(std::move(cfg), dir_->Join("checking.sock"));
  ASSERT_TRUE(checking.ok());
  const std::string sock = dir_->Join("checking.sock");
  std::string data = dir_->Join("start-data");
  std::filesystem::create_directories(data);

  // Created directly on the engine, so that only the start passes through the checking proxy.
  std::string taken = Create(EngineSock(), R"({"Image":"localhost/busybox:latest","Cmd":["true"],
      "HostConfig":{"AutoRemove":true,"PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"18080"}]}}})");
  ASSERT_FALSE(taken.empty());
  auto refused = Curl(sock, "POST", "/v1.41/containers/" + taken + "/start");
  EXPECT_EQ(refused.status, "500");
  EXPECT_TRUE(base::Contains(refused.body, "Ports are not available: listen tcp 0.0.0.0:18080")) << refused.body;
  // The container never ran, so the engine's own removal on exit cannot explain the 404; the
  // refused start must have removed it.
  EXPECT_EQ(Curl(EngineSock(), "GET", "/v1.41/containers/" + taken + "/json").status, "404");

  std::string ok = Create(EngineSock(), R"({"Image":"localhost/busybox:latest","Cmd":["true"],
      "HostConfig":{"Binds":[")" + data + R"(:/data"],"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"18081"}]}}})");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(Curl(sock, "POST", "/v1.41/containers/" + ok + "/start").status, "204");
  {
    std::lock_guard l(approver->m);
    // The last address noted belongs to the start just made, written as protocol, host address and
    // port.
    EXPECT_EQ(approver->seen.back(), "TCP 127.0.0.1:18081");
  }
  (void)Curl(EngineSock(), "POST", "/v1.41/containers/" + ok + "/wait");
  // A start the engine refuses (the bind source is gone) withdraws what was shared for it.
  std::filesystem::remove_all(data);
  // The container has exited and was not made to be removed, so it can be started again, this time
  // without its bind source.
  auto again = Curl(sock, "POST", "/v1.41/containers/" + ok + "/start");
  EXPECT_NE(again.status, "204") << again.body;
  // Two starts tell the failing sharer to add twice, and only the second start is withdrawn, so
  // its log shows two failed adds and one failed removal.
  EXPECT_EQ(log.Matching("sharing the volumes of container " + ok + ": the share service is gone").size(), 2u);
  EXPECT_EQ(log.Matching("removing the volume shares of container " + ok + ", whose start failed: the share service is gone")
                .size(),
            1u);
  std::lock_guard l(sharer->m);
  // The order matters: shares are added before the engine is asked to start, so the refused second
  // start leaves an add followed by a remove. The normal exit after the first start brings no
  // remove.
  EXPECT_EQ(sharer->log, (std::vector<std::string>{"add " + ok.substr(0, 12) + " /data", "add " + ok.substr(0, 12) + " /data",
                                                   "remove " + ok.substr(0, 12)}));
  (void)Curl(EngineSock(), "DELETE", "/v1.41/containers/" + ok + "?force=1");
}

}  // namespace
}  // namespace norvak::proxy
