#include "osmason/pkg/guestlink/cliproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/process.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/transport.h"
#include "platform/conn.h"

namespace norvak::osmason::guestlink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();

// The backend as the command-line socket reaches it: an IPC server that records what arrives.
class CliProxyTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string method, uri, body, agent, session, component, name, binary, custom;
  };

  void SetUp() override {
    if (!base::LookPath("curl").ok()) GTEST_SKIP() << "no curl";
    dir = fs::temp_directory_path() / ("guestlink-cliproxy-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    backend = ipc::NewServer("backend", "Backend");
    auto record = [this](ipc::Session& s) {
      std::lock_guard l(m);
      const auto& h = s.Context().RequestHeader();
      seen.push_back({s.Context().Method(), s.Context().RequestURI(), s.Context().Body(), h.Get("User-Agent"),
                      h.Get("Desktop-Session-Id"), h.Get("Desktop-Component"), h.Get("Desktop-Name"),
                      h.Get("Desktop-Binary"), h.Get("X-Custom")});
    };
    backend->GET("/app/settings", [record](ipc::Session& s) {
      record(s);
      s.Context().ResponseHeader().Set("X-From", "backend");
      return s.JsonResponse(std::map<std::string, int>{{"a", 1}});
    });
    backend->POST("/echo", [record](ipc::Session& s) {
      record(s);
      return s.String(s.Context().Body());
    });
    backend->GET("/missing", [record](ipc::Session& s) {
      record(s);
      s.Context().ResponseHeader().Set("X-From", "backend");
      return s.NotFound(base::Error::New("no such thing"));
    });
    auto bl = platform::ListenUnix(dir + "/backend.sock", 0600, nullptr);
    ASSERT_TRUE(bl.ok());
    backendListener = std::move(*bl);
    auto [ctx, cancel] = base::WithCancel(kBg);
    stop = cancel;
    auto [pctx, pcancel] = base::WithCancel(kBg);
    stopProxy = pcancel;
    backendTask = base::Task("backend", [this, ctx] { backend->Run(ctx, *backendListener).IgnoreError(); });

    auto pl = platform::ListenUnix(dir + "/cli.sock", 0600, nullptr);
    ASSERT_TRUE(pl.ok());
    proxy = NewProxy("norvakCLISock", "WSLIntegrationProxy",
                     std::move(*pl), dir + "/backend.sock",
                     "BackendCLI");
    proxyTask = base::Task("proxy", [this, pctx] { proxy->Start(pctx).IgnoreError(); });
  }
  void TearDown() override {
    if (dir.empty()) return;
    if (stop) stop();
    if (stopProxy) stopProxy();
    if (proxy) proxy->Close();
    proxyTask.Join();
    backendTask.Join();
    fs::remove_all(dir);
  }

  // curl through the command-line socket: status line, headers and body as curl shows them.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", "--max-time", "30", "-i", "--unix-socket", dir + "/cli.sock"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << out;
    return out;
  }

  std::string dir;
  std::unique_ptr<ipc::Server> backend;
  std::unique_ptr<netconn::SocketListener> backendListener;
  std::unique_ptr<Proxy> proxy;
  base::CancelFunc stop, stopProxy;
  base::Task backendTask, proxyTask;
  std::mutex m;
  std::vector<Seen> seen;
};

TEST_F(CliProxyTest, RequestsReachTheBackendWithTheProxysIdentity) {
  std::string out = curl({"-A", "", "-H", "User-Agent:", "-H", "X-Custom: kept", "-H", "Desktop-Session-Id: caller",
                          "http://localhost/app/settings?x=1"});
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("X-From: backend"));
  EXPECT_THAT(out, HasSubstr(R"({"a":1})"));

  out = curl({"-A", "norvak/1.0", "--data-binary", "streamed body", "http://localhost/echo"});
  EXPECT_THAT(out, HasSubstr("streamed body"));

  // An upstream failure keeps its status and headers; its body stays behind.
  out = curl({"http://localhost/missing"});
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(out, HasSubstr("X-From: backend"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\n"));

  std::lock_guard l(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].uri, "/app/settings?x=1");
  EXPECT_EQ(seen[0].custom, "kept");
  EXPECT_EQ(seen[0].agent, ipc::DefaultUserAgent());  // none given: the IPC clients' own
  EXPECT_EQ(seen[0].session, "caller");  // the caller's session goes first
  EXPECT_EQ(seen[0].component, "WSLIntegrationProxy");
  EXPECT_THAT(seen[0].name, ::testing::MatchesRegex("[0-9a-f]{8}-WSLIntegrationProxy"));
  EXPECT_FALSE(seen[0].binary.empty());
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "streamed body");
  EXPECT_EQ(seen[1].agent, "norvak/1.0");
  EXPECT_THAT(seen[1].session, ::testing::MatchesRegex("[0-9a-f]{8}-1"));
}

TEST_F(CliProxyTest, ABackendThatIsGoneIsAnInternalError) {
  stop();
  backendTask.Join();
  fs::remove(dir + "/backend.sock");
  std::string out = curl({"http://localhost/app/settings"});
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(out, HasSubstr(R"({"message":)"));
}

}  // namespace
}  // namespace norvak::osmason::guestlink
