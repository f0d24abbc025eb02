/*
 * Checks the file downloader on a temporary directory and the HTTP one end to end. For the latter
 * a request goes from the client to the pipe's socket, through socat to tinyproxy and on to a
 * local HTTPS origin. The order matters: the environment is set first, then the origin, the proxy
 * and socat start, and the first download is repeated until the chain answers.
 */
#include "common/pkg/extensions/downloader/downloader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/httpclient/tls.h"
#include "common/pkg/paths/paths.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::extensions::downloader {
namespace {

TEST(FileDownloader, ReadsTheFileWithOrWithoutItsSchemeAndKnowsAMissingOne) {
  platform::testing::TempDir dir;
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // it is read.
  std::ofstream(dir.Join("marketplace.json")) << "[1]";
  auto d = NewFileDownloader();
  for (const std::string& location : {"file://" + dir.Join("marketplace.json"), dir.Join("marketplace.json")}) {
    auto got = d->DownloadFile(base::Context::Background(), location);
    ASSERT_TRUE(got.ok()) << location;
    EXPECT_EQ(*got, "[1]");
  }
  auto missing = d->DownloadFile(base::Context::Background(), "file://" + dir.Join("disallowed-extensions.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// Binds port 0 to learn a free number, then closes the listener so that tinyproxy can take it.
// Gives "0" if the probe fails.
std::string freePort() {
  auto probe = platform::ListenTCP("127.0.0.1:0");
  if (!probe.ok()) return "0";
  std::string addr = (*probe)->Address();
  (*probe)->Close().IgnoreError();
  return addr.substr(addr.rfind(':') + 1);
}

// The marketplace over HTTPS through the HTTP proxy's pipe: tinyproxy, reached through socat on
// the pipe, tunnels to a loopback origin whose authority only this test trusts.
TEST(HTTPDownloader, ThroughTheProxyPipeA200IsTheFileAndAnyOtherStatusAnError) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  paths::Init(paths::ModeHost);
  auto origin = httpclient::httptest::StartWithTestCA("marketplace test CA", [](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    if (r.Target == "/extensions/marketplace.json") {
      reply.Body = R"([{"image":"org/ext"}])";
    } else if (r.Target == "/extensions/empty") {
      // A success status other than 200, to show that the downloader accepts 200 alone.
      reply.Status = 204;
    } else {
      reply.Status = 404;
    }
    return reply;
  });
  ASSERT_TRUE(origin.ok()) << origin.error().Message();
  const std::string port = freePort();
  // Listens on the port that socat forwards to; the two must agree.
  std::ofstream(dir.Join("tinyproxy.conf")) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n";
  // Both peers are killed with the context at the end of the test.
  auto [peers, stopPeers] = base::WithCancel(base::Context::Background());
  // Cancels on early returns too, so a failed assertion does not leave the peers running.
  base::ScopedCancel stopAtEnd(stopPeers);
  base::Command proxy(peers, "tinyproxy", {"-d", "-c", dir.Join("tinyproxy.conf")});
  std::string proxyLog;
  proxy.Stdout = base::Stdio::Capture(&proxyLog);
  proxy.Stderr = base::Stdio::Capture(&proxyLog);
  ASSERT_FALSE(proxy.Start());
  // Spelled out, not taken from ProxyPipePath(), so the test also pins the pipe's name. The two
  // match while the integration test prefix is empty.
  auto pipe = platform::PipeSocketPath(R"(\\.\pipe\norvakHTTPProxy)");
  ASSERT_TRUE(pipe.ok());
  // With "fork" socat serves each connection in a child and goes on listening; without it the
  // first connection would be the last.
  base::Command socat(peers, "socat", {"UNIX-LISTEN:" + *pipe + ",fork", "TCP:127.0.0.1:" + port});
  ASSERT_FALSE(socat.Start());

  auto tls = std::make_shared<httpclient::TLSConfig>();
  // A pool holding just the test's authority, so the origin's certificate is checked for real
  // against it.
  tls->RootCAs = std::make_shared<httpclient::CertPool>();
  ASSERT_TRUE(tls->RootCAs->AppendCertsFromPEM(origin->CAPEM));
  auto d = NewHttpDownloader({WithTLSConfig(tls)});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const std::string base = origin->server->URL() + "/extensions";
  // socat and tinyproxy come up on their own time: the first answer is awaited.
  base::Result<std::string> got = base::Error::New("not tried");
  ASSERT_TRUE(testmain::WaitUntil([&] {
    got = (*d)->DownloadFile(base::Context::Background(), base + "/marketplace.json");
    return got.ok();
  })) << got.error().Message();
  EXPECT_EQ(*got, R"([{"image":"org/ext"}])");

  // Both answers are errors with the same message form, but only the 404 counts as an absent file.
  for (const auto& [name, code] : std::vector<std::pair<std::string, int>>{{"/missing.json", 404}, {"/empty", 204}}) {
    auto failed = (*d)->DownloadFile(base::Context::Background(), base + name);
    ASSERT_FALSE(failed.ok()) << name;
    EXPECT_EQ(failed.error().Message(),
              "downloading \"" + base + name + "\", HTTP response status code: " + std::to_string(code));
    EXPECT_EQ(IsNotFound(failed.error()), code == 404);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call while the peers still run, so the failure comes from the context and
  // not from a dead proxy.
  cancel();
  EXPECT_FALSE((*d)->DownloadFile(ctx, base + "/marketplace.json").ok());
  // Has to come before the waits, as both peers would otherwise run on and Wait would not return.
  stopPeers();
  proxy.Wait().IgnoreError();  // killed: its exit is no news
  socat.Wait().IgnoreError();
}

}  // namespace
}  // namespace norvak::extensions::downloader
