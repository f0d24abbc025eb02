// The catalog provider against its peers: the extension manager's answer on its pipe, the
// product's engine program on podman's engine service running the shipped relay image, and the
// catalog's gateway on port 8811 of this machine, which the relay reaches at the engine's
// host-gateway name.
#include "askmate/provider/tessel/tessel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "askmate/toolclient/toolclient.h"
#include "base/strings.h"
#include "catalog_relay.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "standins/mcpgateway/gateway.h"

namespace norvak::askmate::provider::tessel {
namespace {

namespace fs = std::filesystem;
const auto kCtx = base::Context::Background();

mcp::Tool catalogTool(const std::string& name) {
  mcp::Tool t;
  t.Name = name;
  t.Description = "A catalog tool";
  t.InputSchema.Type = "object";
  return t;
}

std::string text(const mcp::CallToolResult& r) { return r.Content.at(0).at("text"); }

class CatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    auto e = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = e->release();
  }
  // The gateway's port is fixed: a test program that holds it makes the next one wait, so only
  // the cases that reach the gateway start it.
  static void startGateway() {
    if (gateway) return;
    auto g = standins::mcpgateway::Gateway::Start("0.0.0.0:8811", {catalogTool("search_catalog"), catalogTool("read_page")},
                                                  std::chrono::seconds(120));
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway = g->release();
  }
  static void TearDownTestSuite() {
    delete gateway;
    gateway = nullptr;
    delete engine;
    engine = nullptr;
  }

  void SetUp() override {
    if (!engine) GTEST_SKIP() << "no engine service here";
    cwd = fs::current_path();
    // An installation's layout: the engine's program in resources/bin, the relay image's
    // archive in resources.
    fs::create_directories(home.Join("resources/bin"));
    fs::create_symlink(NORVAK_CLI_PATH, home.Join("resources/bin/norvak"));
    fs::create_symlink(fs::path(NORVAK_VM_IMAGES_DIR) / kShippedRelayArchive, home.Join("resources") + "/" + kShippedRelayArchive);
    env.Set("PATH", home.Join("resources/bin") + ":/usr/bin:/bin");
    env.Set("HOME", home.path());
    env.Set("APPDATA", home.Join("AppData"));
    env.Set("NORVAK_CONFIG", home.Join("config"));
    env.Set("NORVAK_HOST", engine->Host());
    env.Set("NORVAK_STANDIN_RECORDS", home.Join("records"));
    env.Set("NORVAK_PIPE_DIR", pipes.path());
    env.Set("NORVAK_AI_HOST_GATEWAY", "host.containers.internal");
    auto sock = platform::PipeSocketPath(R"(\\.\pipe\norvakExtensionManagerAPI)");
    ASSERT_TRUE(sock.ok()) << sock.error().Message();
    httpclient::httptest::Options o;
    o.unix_path = *sock;
    auto s = httpclient::httptest::Server::Start(
        [this](const httpclient::httptest::RecordedRequest& req) {
          httpclient::httptest::Reply r;
          r.Body = installed ? R"([{"name":"Other"},{"name":"Norvak MCP Catalog","image":"norvak/mcp-catalog:1.0"}])" : "[]";
          if (req.Target != "/extensions?ignoreStatus=true") r.Status = 404;
          return r;
        },
        o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    extensions = std::move(*s);
  }

  // Asking the extension manager the first time moves the process into askmate's folder under
  // APPDATA, which goes with the test: the engine's programs started later must not inherit a
  // working directory that no longer exists.
  void TearDown() override {
    if (!cwd.empty()) fs::current_path(cwd);
  }

  std::shared_ptr<config::Config> features(bool catalogOn) {
    auto c = std::make_shared<config::Config>();
    c->Version = "1";
    c->Features = {{"developer", true}, {std::string(kCatalogFeature), catalogOn}};
    return c;
  }
  // The relay containers the engine still holds.
  std::string containers() {
    auto out = engine->Run({"ps", "-a", "--format", "{{.Image}}"});
    return out.ok() ? *out : out.error().Message();
  }

  static engineclient::enginetest::Engine* engine;
  static standins::mcpgateway::Gateway* gateway;
  platform::testing::TempDir home, root, pipes;
  platform::testing::ScopedEnv env;
  std::atomic<bool> installed{true};
  fs::path cwd;
  std::unique_ptr<httpclient::httptest::Server> extensions;
};
engineclient::enginetest::Engine* CatalogTest::engine = nullptr;
standins::mcpgateway::Gateway* CatalogTest::gateway = nullptr;

TEST_F(CatalogTest, TheGatewaysToolsThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  auto cfg = features(true);
  auto client = toolclient::New(root.path(), cfg, {toolclient::WithDebug(true), toolclient::WithDefaultProviders(nullptr)});
  ASSERT_FALSE(client->Initialize(kCtx));
  // The engine had no relay image: it was loaded from the installation, under its digest.
  auto images = engine->Run({"images", "--digests", "--format", "{{.Repository}}@{{.Digest}}"});
  ASSERT_TRUE(images.ok()) << images.error().Message();
  EXPECT_TRUE(base::Contains(*images, kShippedRelayImage)) << *images;

  auto tools = client->ListTools(kCtx);
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.Name);
  // The built-in tools first, then the catalog's.
  auto builtin = std::find(names.begin(), names.end(), "filesystem");
  auto catalog = std::find(names.begin(), names.end(), "search_catalog");
  EXPECT_TRUE(builtin < catalog && catalog != names.end()) << base::Join(names, " ");
  EXPECT_NE(std::find(names.begin(), names.end(), "read_page"), names.end());

  const size_t before = gateway->Calls().size();
  auto r = client->CallTool(kCtx, {"1", "search_catalog", {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(text(*r), R"(search_catalog called with {"args":"..."})");
  r = client->CallTool(kCtx, {"2", "read_page", {{"url", "https://example.org/"}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(text(*r), R"(read_page called with {"url":"https://example.org/"})");
  EXPECT_EQ(gateway->Calls().size(), before + 2);
  // A name no source knows passes the catalog and ends with the declared servers' answer.
  r = client->CallTool(kCtx, {"3", "absent_tool", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tool absent_tool not found");

  ASSERT_FALSE(client->Close(kCtx));
  // The relay goes with its input.
  const auto deadline = base::Now() + std::chrono::seconds(30);
  while (base::Contains(containers(), "socat") && base::Now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(base::Contains(containers(), "socat")) << containers();
}

TEST_F(CatalogTest, TheFeatureSwitchesTheToolsNotTheToolbox) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  auto cfg = features(false);
  auto p = New(root.path(), false, cfg);
  ASSERT_FALSE(p->Initialize(kCtx));
  auto tools = p->Tools(kCtx);
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  EXPECT_TRUE(tools->empty());
  // Not listed, so not callable: the tool client passes over the wrapped "not found".
  auto r = p->CallTool(kCtx, {"1", "search_catalog", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"("search_catalog": not found)");
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound()));
  for (bool on : {false, true}) {
    auto boxes = p->Toolboxes(kCtx, *features(on));
    ASSERT_TRUE(boxes.ok()) << boxes.error().Message();
    ASSERT_TRUE(boxes->has_value());
    const auto& box = (**boxes).at(std::string(kCatalogFeature));
    EXPECT_EQ(box.Enabled, on);
    EXPECT_EQ(box.Tools.size(), 2u);
  }
  ASSERT_FALSE(p->Close(kCtx));
}

TEST_F(CatalogTest, SilentWithoutTheExtensionOrTheGateway) {
  auto cfg = features(true);
  installed = false;
  auto absent = New(root.path(), false, cfg);
  ASSERT_FALSE(absent->Initialize(kCtx));
  auto tools = absent->Tools(kCtx);
  ASSERT_TRUE(tools.ok());
  EXPECT_TRUE(tools->empty());
  auto r = absent->CallTool(kCtx, {"1", "search_catalog", {}});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  auto boxes = absent->Toolboxes(kCtx, *cfg);
  ASSERT_TRUE(boxes.ok());
  EXPECT_FALSE(boxes->has_value());
  EXPECT_FALSE(absent->Close(kCtx));

  // Installed, but nothing answers at the gateway's address: the relay ends at once, the
  // start still succeeds, and the listing says why.
  installed = true;
  env.Set("NORVAK_AI_HOST_GATEWAY", "127.0.0.1");
  auto unreachable = New(root.path(), false, cfg);
  ASSERT_FALSE(unreachable->Initialize(kCtx));
  tools = unreachable->Tools(kCtx);
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().Message(), "client not initialized");
  unreachable->Close(kCtx).IgnoreError();  // the relay has ended already
}

}  // namespace
}  // namespace norvak::askmate::provider::tessel
