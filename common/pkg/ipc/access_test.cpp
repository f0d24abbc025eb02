/*
 * Checks the host-only rule twice: as a plain function on peer addresses, and through a running
 * server reached over a local socket and over loopback TCP. The TCP client plays the VM, the
 * socket client the host. The second test runs curl through a shell and compares both the answer
 * the client saw and the number of times a handler ran.
 */
#include "common/pkg/ipc/access.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/pkg/ipc/ipc_test_util.h"
#include "platform/pipe.h"

namespace norvak::ipc {
namespace {

TEST(AccessRule, PeersInTheHostAddressFolderAreOnTheHost) {
  const std::string host = R"(\\.\pipe\norvakBackendApiServer)";
  struct Case {
    const char* peer;
    bool onHost;
  } cases[] = {
      {"", true},
      {"@", true},
      {R"(\\.\pipe\norvakBackendApiServer)", true},
      {R"(\\.\pipe\another)", true},
      {"to backend", false},
      {"/run/host-services/backend.sock", false},
      {"127.0.0.1:4242", false},
      {R"(\\.\pipe\sub\x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHostPeer(c.peer, host), c.onHost) << c.peer;
}

class AccessRoutes : public testing::IPCTest {};

TEST_F(AccessRoutes, HostOnlyRoutesRefuseOtherPeersBeforeTheyRun) {
  std::atomic<int> ran{0};
  Server* server = MakeServer("BackendAPI", "BackendCMD");
  server->DenyAllOnRoutesWithoutMiddleware();
  const std::string host = "//./pipe/access-test";
  HandlerFunc count = [&ran](Session& s) {
    ran++;
    return s.OK();
  };
  server->RegisterRoutes({
      {Method::POST, "/engine/start", count, {[host](HandlerFunc next) { return AllowHost(next, host); }}},
      {Method::GET, "/pause/status", count, {[host](HandlerFunc next) { return AllowHost(next, host); }}},
      {Method::GET, "/time", count, {AllowAny}},
  });
  ServePipe(*server, "access-test");
  auto tcp = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  const std::string vm = (*tcp)->Address();
  Serve(*server, std::move(*tcp));

  struct Case {
    std::string method, target;
    bool fromVM;
    std::string answer;  // status, newline, body
  } cases[] = {
      {"POST", "/engine/start", true, "403\n{\"message\":\"route not allowed from VM: POST /engine/start\"}\n"},
      {"GET", "/pause/status?x=1", true, "403\n{\"message\":\"route not allowed from VM: GET /pause/status?x=1\"}\n"},
      {"GET", "/time", true, "200\n"},
      {"POST", "/engine/start", false, "200\n"},
      {"GET", "/pause/status?x=1", false, "200\n"},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    std::string cmd = "curl -sS -o - -w '%{http_code}\\n' -X " + c.method;
    cmd += c.fromVM ? " 'http://" + vm + c.target + "'"
                    : " --unix-socket " + SocketPath("access-test") + " 'http://ipc" + c.target + "'";
    std::string out = testing::RunCommand(cmd);
    // curl prints the body, then the status: put the status first for the comparison.
    auto nl = out.rfind('\n', out.size() - 2);
    // For a refusal curl prints the JSON line and then "403\n". The search starts before the last
    // newline, so it finds the one that ends the body. An empty body leaves just "200\n": nothing
    // is found and the whole output is the status.
    std::string status = out.substr(nl == std::string::npos ? 0 : nl + 1);
    std::string body = nl == std::string::npos ? "" : out.substr(0, nl + 1);
    EXPECT_EQ(status + body, c.answer) << c.method << " " << c.target << (c.fromVM ? " from the VM" : "");
    if (c.answer.starts_with("200")) admitted++;
  }
  // Three of the five cases expect 200, so the handler must have run three times. A refusal sent
  // after the handler had run would raise the count.
  EXPECT_EQ(ran.load(), admitted);
}

}  // namespace
}  // namespace norvak::ipc
