#include "common/cmd/corehost/internal/systemproxy/hubproxy.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "platform/conn.h"
#include "standins/registry/registry.h"

namespace norvak::corehost::systemproxy {
namespace {

// The hub proxy on a loopback port in front of a registry stand-in with a token realm.
struct hubFixture {
  hubFixture() {
    standins::registry::Options o;
    o.token_auth = true;
    auto r = standins::registry::Server::Start(o);
    EXPECT_TRUE(r.ok());
    registry = std::move(*r);
    manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
    digest = registry->PutManifest("norvak/pause", "3.9", "application/vnd.oci.image.manifest.v1+json", manifest);
    blobDigest = registry->PutBlob("norvak/pause", std::string(100000, 'b'));
    direct.Transport = std::make_shared<httpclient::Transport>();
    options.registry = registry->URL();
    options.tokenService = registry->URL() + "/token";
    options.service = "norvak-registry";
    options.client = &direct;
    options.firstWait = std::chrono::milliseconds(5);
    options.maxWait = std::chrono::milliseconds(20);
    options.retries = 3;
    auto l = platform::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    addr = (*l)->Address();
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    serving = base::Task("hub proxy", [this] { ServeHubProxy(ctx, *listener, server, options).IgnoreError(); });
  }
  ~hubFixture() {
    cancel();
    serving.Join();
    listener->Close().IgnoreError();
  }
  // curl's -i output for a GET of `path`.
  std::string get(const std::string& path) {
    base::Command cmd("curl", {"-sS", "-i", "--max-time", "60", "http://" + addr + path});
    std::string out, err;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&err);
    cmd.Run().IgnoreError();
    return out + err;
  }
  int upstreamRequests(std::string_view prefix) {
    int n = 0;
    for (const auto& r : registry->Requests()) n += r.Target.starts_with(prefix);
    return n;
  }

  std::unique_ptr<standins::registry::Server> registry;
  std::string manifest, digest, blobDigest;
  httpclient::Client direct;
  HubOptions options;
  Server server;
  std::string addr;
  std::unique_ptr<netconn::SocketListener> listener;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task serving;
};

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(HubProxy, ServesOnlyTheSystemsOwnRepositories) {
  hubFixture f;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/", "HTTP/1.0 200"},
      {"/v2/", "HTTP/1.0 200"},
      {"/v2", "404 unsupported path"},
      {"/v2/norvak/pause", "404 unsupported path"},
      {"/v2/other/pause/manifests/3.9", "404 unsupported namespace"},
      {"/v2/norvak/Pause/manifests/3.9", "404 unsupported repository"},
      {"/v2/norvak/busybox/manifests/latest", "404 unsupported repository"},
  };
  for (const auto& c : cases) {
    std::string got = f.get(c.path);
    EXPECT_TRUE(contains(got, c.want)) << c.path << ":\n" << got;
  }
  EXPECT_EQ(f.registry->Requests().size(), 0u) << "nothing above reaches the registry";
}

TEST(HubProxy, ForwardsWithAnAnonymousTokenOfItsOwn) {
  hubFixture f;
  std::string m = f.get("/v2/norvak/pause/manifests/3.9?ignored=1");
  EXPECT_TRUE(contains(m, "200 OK")) << m;
  EXPECT_TRUE(contains(m, f.manifest)) << m;
  EXPECT_TRUE(contains(m, "Connection: close")) << m;
  std::string blob = f.get("/v2/norvak/pause/blobs/" + f.blobDigest);
  EXPECT_TRUE(contains(blob, std::string(100000, 'b'))) << blob.substr(0, 300);
  std::string missing = f.get("/v2/norvak/pause/manifests/nope");
  EXPECT_TRUE(contains(missing, "404")) << missing;
  // One token per forwarded request, and the query stays behind.
  EXPECT_EQ(f.upstreamRequests("/token"), 3);
  bool sawQuery = false;
  for (const auto& r : f.registry->Requests()) sawQuery |= contains(r.Target, "ignored");
  EXPECT_FALSE(sawQuery);
  for (const auto& r : f.registry->Requests()) {
    if (!r.Target.starts_with("/token")) {
      EXPECT_TRUE(r.Header.Get("Authorization").starts_with("Bearer ")) << r.Target;
    }
  }
}

TEST(HubProxy, RegistryFaultsAreRetriedThenReported) {
  hubFixture f;
  f.registry->Fail("/manifests/3.9", 503, "text/plain", "busy", 2);
  std::string recovered = f.get("/v2/norvak/pause/manifests/3.9");
  EXPECT_TRUE(contains(recovered, f.manifest)) << recovered;
  // Exactly as many faults as attempts: the next request finds the registry well again.
  f.registry->Fail("/manifests/3.9", 500, "text/plain", "broken", 4);
  std::string failed = f.get("/v2/norvak/pause/manifests/3.9");
  EXPECT_TRUE(contains(failed, "500 client.Do: giving up after 4 attempt(s)")) << failed;
  f.registry->Fail("/manifests/3.9", 501, "text/plain", "not here", 1);
  std::string passed = f.get("/v2/norvak/pause/manifests/3.9");
  EXPECT_TRUE(contains(passed, "501")) << passed;
}

TEST(HubProxy, TokenAnswers) {
  EXPECT_EQ(*parseTokenAnswer(R"({"token":"abc","expires_in":300})"), "abc");
  EXPECT_EQ(parseTokenAnswer(R"({"access_token":"abc"})").error().Message(), "failed to fetch anonymous token");
  EXPECT_TRUE(parseTokenAnswer("<html>").error().Message().starts_with("unmarshalling JSON response: <html>"));
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
