#include "common/cmd/corehost/internal/handlers/versions/versions.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::versions {
namespace {

// The installation's versions file as the loader reads it each time.
class fileLoader : public version::Loader {
 public:
  base::Result<std::shared_ptr<version::model::Versions>> Load() override {
    std::lock_guard g(mu);
    if (failure) return failure;
    return std::make_shared<version::model::Versions>(record);
  }
  void Set(version::model::Versions v, base::Error err = {}) {
    std::lock_guard g(mu);
    record = std::move(v);
    failure = std::move(err);
  }

 private:
  std::mutex mu;
  version::model::Versions record;
  base::Error failure;
};

class VersionRoutes : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    paths::Init(paths::ModeHost);
    version::model::Versions v;
    v.AppVersion = "4.1.0";
    v.NorvakCLIVersion = "27.0";
    v.KindlingVersion = "k-9";
    loader->Set(v);
    handler = std::make_unique<Handler>(loader);
    server = MakeServer("BackendAPI", "BackendCMD");
    server->DenyAllOnRoutesWithoutMiddleware();
    server->RegisterHandlers({handler.get()});
    ServePipe(*server, "versions-routes");
    auto tcp = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    vm = (*tcp)->Address();
    Serve(*server, std::move(*tcp));
  }
  // The status, a blank, and the body.
  std::string Curl(const std::string& method, const std::string& path, bool fromVM = false) {
    std::string target = fromVM ? "http://" + vm + path : "--unix-socket " + SocketPath("versions-routes") + " http://ipc" + path;
    std::string out = ipc::testing::RunCommand("curl -sS -o - -w ' %{http_code}' -X " + method + " " + target);
    auto space = out.rfind(' ');
    return out.substr(space + 1) + " " + out.substr(0, space);
  }
  std::shared_ptr<fileLoader> loader = std::make_shared<fileLoader>();
  std::unique_ptr<Handler> handler;
  ipc::Server* server = nullptr;
  std::string vm;
};

TEST_F(VersionRoutes, RoutesAnswerByCallerAndLoaderState) {
  const std::string record =
      R"({"appVersion":"4.1.0","buildNumber":"","channel":"","composeVersion":"","credentialHelpersVersion":"",)"
      R"("engineVersion":"","gitCommit":"","kubernetesVersion":"","profile":"","wslBootstrapVersion":"k-9"})" "\n";
  struct Case {
    std::string method, path;
    bool fromVM;
    std::string answer;
  } cases[] = {
      {"GET", "/versions", false, "200 " + record},
      {"GET", "/versions", true, "200 " + record},
      {"POST", "/versions/republish", false, "200 "},
      {"POST", "/versions/republish", true, "403 {\"message\":\"route not allowed from VM: POST /versions/republish\"}\n"},
      {"GET", "/versions/events", true, "403 {\"message\":\"route not allowed from VM: GET /versions/events\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Curl(c.method, c.path, c.fromVM), c.answer) << c.method << " " << c.path;

  loader->Set({}, base::Error::New("reading versions file: gone"));
  EXPECT_EQ(Curl("GET", "/versions"), "500 {\"message\":\"reading versions file: gone\"}\n");
  EXPECT_EQ(Curl("POST", "/versions/republish"), "500 {\"message\":\"reading versions file: gone\"}\n");
}

TEST_F(VersionRoutes, ARepublishReachesTheStream) {
  ipc::testing::StreamingCurl stream(SocketPath("versions-routes"), "/versions/events");
  EXPECT_NE(stream.Line().find(R"("appVersion":"4.1.0")"), std::string::npos);
  (void)stream.Line();
  // A failed read publishes nothing: the next event is the one after the module update.
  loader->Set({}, base::Error::New("gone"));
  auto client = backend::NewClientForPath("versions-test", R"(\\.\pipe\versions-routes)");
  EXPECT_TRUE(client->RepublishVersions(base::Context::Background()));
  version::model::Versions updated;
  updated.AppVersion = "4.2.0";
  loader->Set(updated);
  ASSERT_FALSE(client->RepublishVersions(base::Context::Background()));
  EXPECT_NE(stream.Line().find(R"("appVersion":"4.2.0")"), std::string::npos);
  EXPECT_EQ(client->GetVersions(base::Context::Background()).value().AppVersion, "4.2.0");
}

}  // namespace
}  // namespace norvak::corehost::handlers::versions
