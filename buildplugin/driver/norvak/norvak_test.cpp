/*
 * Checks the version table and the remote builder configuration as plain function calls, then runs
 * the driver against a podman engine. That engine is started once for the whole suite and kept in
 * a static pointer, while the client and factory are made anew for every test; without an engine
 * the fixture's tests are skipped. Podman refuses the build engine upgrade, so the last test puts
 * a front process before it that accepts the upgrade and leads to a fake build engine node.
 * Between them the two setups cover a driver with and without a build engine behind it.
 */
#include "buildplugin/driver/norvak/norvak.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/process.h"
#include "buildengine/client/client_testing.h"
#include "cli/command/defaultcontext.h"
#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::driver::norvak {
namespace {

const base::Context bg = base::Context::Background();

// Besides exact releases, the rows hold the fallbacks: "20.10.24" and "23.0.9" yield only their
// line's version with "+unknown". A release beyond the table, 24.0.0, and text that is no version
// both yield an empty string rather than an error.
TEST(Versions, EngineReleaseTable) {
  struct Case {
    const char* engine;
    const char* craftmill;
  } cases[] = {
      {"20.10.5", "v0.8.2"},          {"23.0.1", "v0.10.6+4f0ee09"}, {"19.03.12", "v0.6.4+a7d7b7f"},
      {"18.09.1", "v0.3.3"},          {"18.06.0-ce", "v0.0.0+9acf51e"}, {"20.10.24", "v0.8+unknown"},
      {"23.0.6", "v0.10.6+d52b2d5"},  {"23.0.9", "v0.10+unknown"},   {"22.06.0-beta.0", "v0.10.3"},
      {"24.0.0", ""},                 {"not a version", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveCraftmillVersion(c.engine), c.craftmill) << c.engine;
}

// Builds a configuration whose context metadata carries the given JSON under the Cadenza key. The
// name, endpoint and the "keep" option are there to be replaced, so a redirect that let one of
// them through would show.
InitConfig withCadenza(std::string fields) {
  auto nc = std::make_shared<cli::context::store::Typed<cli::command::NorvakContext>>();
  nc->value.AdditionalFields = std::map<std::string, base::json::RawMessage>{
      {std::string(cli::command::CadenzaMetadataKey), base::json::RawMessage{std::move(fields)}}};
  InitConfig cfg{.Name = "millctl_craftmill_ctx", .EndpointAddr = "ctx", .DriverOpts = {{"keep", "no"}}};
  cfg.NorvakContextMetadata = cli::context::store::Metadata{.Name = "ctx", .Metadata = nc};
  return cfg;
}

// The endpoint is put together from both metadata fields: "acme" and "amd64" give
// "acme/cadenza-eap_linux-amd64". The name becomes the fixed "cadenza-eap".
TEST(Cloud, RedirectedConfiguration) {
  platform::testing::ScopedEnv env;
  // A value inherited from the caller's shell would switch on stage mode and break the expectation
  // of empty options below.
  env.Unset("MILLCTL_CADENZA_BUILDER_USE_STAGE");
  auto cfg = cloudBuilderInitConfig(withCadenza(R"({"organization":"acme","architecture":"amd64"})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Name, "cadenza-eap");
  EXPECT_EQ(cfg->EndpointAddr, "acme/cadenza-eap_linux-amd64");
  // The incoming "keep" option must be gone: the options are replaced, not merged.
  EXPECT_TRUE(cfg->DriverOpts.empty());
  env.Set("MILLCTL_CADENZA_BUILDER_USE_STAGE", "1");
  EXPECT_EQ(cloudBuilderInitConfig(withCadenza(R"({"organization":"acme","architecture":"arm64"})"))->DriverOpts,
            builderDriverOptionsStage());
  // Pins the size as well, since the comparison above would also hold if both sides were empty.
  EXPECT_EQ(builderDriverOptionsStage().size(), 4u);

  // The three refusals are metadata that is a string instead of an object, a missing architecture,
  // and an organization of the wrong JSON type, which is reported just like a missing one.
  struct Case {
    std::string fields, message;
  } refused[] = {
      {R"("text")", "missing Norvak context Cadenza metadata"},
      {R"({"organization":"acme"})", "no Cadenza architecture found in Norvak context metadata"},
      {R"({"organization":7,"architecture":"amd64"})", "no Cadenza organization found in Norvak context metadata"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(cloudBuilderInitConfig(withCadenza(c.fields)).error().Message(), c.message) << c.fields;
  }
  EXPECT_EQ(cloudBuilderInitConfig(InitConfig{}).error().Message(), "missing Norvak context metadata");
}

// Gives back the configuration it was made from.
struct recordingCloud : Factory {
  // Holds the configuration of the latest New call, which is how the redirect test sees what was
  // handed over.
  InitConfig got;
  bool AllowsInstances() const override { return true; }
  std::string Name() const override { return "cloud"; }
  // Fails on purpose: the distinct message proves that the call arrived here, and no real driver
  // has to be built.
  base::Result<std::unique_ptr<Driver>> New(const base::Context&, const InitConfig& cfg) override {
    got = cfg;
    return base::Error::New("recorded");
  }
  int Priority(const base::Context&, const std::string&, const APIClient&, const Headers&) override { return 1000; }
  std::string Usage() const override { return ""; }
};

// Shares one engine between the tests because starting it is the costly part. Each test gets its
// own client, pipe folder and environment.
class EngineDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    // Leaving the pointer null is the signal SetUp looks for; a failed start below ends the same
    // way, in skipped tests rather than failures.
    if (!engineclient::enginetest::Available()) return;
    auto e = engineclient::enginetest::Engine::Start();
    // The suite owns the engine through a raw pointer from here on, and TearDownTestSuite deletes
    // it.
    if (e.ok()) engine = std::move(*e).release();
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use the engine
    // without a null check.
    if (engine == nullptr) GTEST_SKIP() << "podman's engine service is not available";
    // The client's connections go through a folder of the pipes, which is the test's own.
    env_.Set("NORVAK_PIPE_DIR", pipes_.path());
    auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine->Host()),
                                                      engineclient::client::WithAPIVersionNegotiation()});
    ASSERT_TRUE(c.ok());
    api = *c;
    f = *GetFactory("norvak", false);
  }
  static inline engineclient::enginetest::Engine* engine = nullptr;
  // Declared ahead of the client, so at the end of a test the fixture lets go of the client before
  // the environment is restored and the folder removed.
  platform::testing::TempDir pipes_;
  platform::testing::ScopedEnv env_;
  APIClient api;
  FactoryPtr f;
};

TEST_F(EngineDriverTest, AnEngineWithoutTheUpgrade) {
  EXPECT_FALSE(f->AllowsInstances());
  // With no client there is nothing to probe, and the result equals that of an engine which
  // refuses the upgrade.
  EXPECT_EQ(f->Priority(bg, engine->Host(), nullptr, {}), 99);
  // podman's compatible API answers the upgrade with 404.
  EXPECT_EQ(f->Priority(bg, engine->Host(), api, {}), 99);
  auto d = f->New(bg, InitConfig{.Name = BuilderName("default"), .EndpointAddr = engine->Host(), .NorvakAPI = api});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE((*d)->IsTavroDriver());
  auto info = (*d)->Info(bg);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Status, Status::Running);
  auto engineVersion = api->ServerVersion(bg);
  ASSERT_TRUE(engineVersion.ok());
  // The driver reports the table's version if there is one and the engine's own version otherwise,
  // so the expectation holds for whichever podman release is installed.
  const std::string fromTable = resolveCraftmillVersion(engineVersion->Version);
  EXPECT_EQ(*(*d)->Version(bg), fromTable.empty() ? engineVersion->Version : fromTable);
  // No build engine answers: only the load into the engine's store is left.
  auto features = (*d)->Features(bg);
  EXPECT_EQ(features, (std::map<Feature, bool>{{NorvakLoad, true}, {OCIExporter, false}, {NorvakExporter, false},
                                               {CacheExport, false}, {MultiPlatform, false}, {DirectPush, false}}));
  // Asked twice on purpose: the second call must repeat the first one's error.
  auto gw = (*d)->HostGatewayIP(bg);
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ((*d)->HostGatewayIP(bg).error().Message(), gw.error().Message());
  EXPECT_FALSE((*d)->Dial(bg).ok());
  // An empty error means success: booting has nothing to do for this driver, even though Dial has
  // just failed.
  EXPECT_FALSE((*d)->Bootstrap(bg, nullptr));
}

// The steps depend on their order, because the missing "cloud" factory has to be seen before one
// is registered.
TEST_F(EngineDriverTest, RefusalsAndTheCloudRedirect) {
  EXPECT_EQ(f->New(bg, InitConfig{}).error().Message(), "norvak driver requires norvak API access");
  InitConfig cadenza = withCadenza(R"({"organization":"acme","architecture":"amd64"})");
  cadenza.NorvakAPI = api;
  // This configuration has both a Cadenza context and a file, so the message expected below also
  // shows that files are refused before the redirect is tried.
  InitConfig files = cadenza;
  files.Files = {{"craftmilld.toml", {}}};
  EXPECT_EQ(f->New(bg, files).error().Message(),
            "setting config file is not supported for norvak driver, use norvakd configuration file");
  EXPECT_EQ(f->New(bg, cadenza).error().Message(), R"(getting cloud factory: failed to find driver "cloud")");
  auto cloud = std::make_shared<recordingCloud>();
  Register(cloud);
  EXPECT_EQ(f->New(bg, cadenza).error().Message(), "recorded");
  EXPECT_EQ(cloud->got.EndpointAddr, "acme/cadenza-eap_linux-amd64");
  // The caller's engine client must survive the redirect, although name, endpoint and options are
  // replaced.
  EXPECT_EQ(cloud->got.NorvakAPI, api);
}

// Making the client and the driver both succeed with a dead socket; the failure appears at the
// first request, in Info. It must match ErrNotConnecting and still carry the cause in front of
// that text.
TEST_F(EngineDriverTest, NotConnecting) {
  auto gone = engineclient::client::NewClientWithOpts({engineclient::client::WithHost("unix:///nonexistent/engine.sock")});
  ASSERT_TRUE(gone.ok());
  auto d = f->New(bg, InitConfig{.NorvakAPI = *gone});
  ASSERT_TRUE(d.ok());
  auto info = (*d)->Info(bg);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(base::Is(info.error(), ErrNotConnecting));
  EXPECT_TRUE(info.error().Message().ends_with(": driver not connecting")) << info.error().Message();
}

// The engine's API behind a front that takes the build engine upgrade and joins it to a stand-in
// build engine node, as the product's engine does.
TEST_F(EngineDriverTest, AnEngineThatTakesTheUpgrade) {
  platform::testing::TempDir dir;
  const std::string nodeSocket = dir.Join("node.sock");
  buildengine::client::testing::Node node(R"({"info": {"version": "v0.19.0"}, "workers": [
      {"ID": "w1", "Labels": {"org.tavroproject.craftmill.worker.snapshotter": "overlayfs",
                              "org.tavroproject.craftmill.worker.tavro.host-gateway-ip": "10.1.2.3"}},
      {"ID": "w2", "Labels": {"org.tavroproject.craftmill.worker.tavro.host-gateway-ip": "not an address"}}]})",
                                          {"unix://" + nodeSocket});
  const std::string front = dir.Join("front.sock");
  base::Command cmd(BUILDFRONT_PATH, {"--listen", front, "--engine", engine->Socket(), "--craftmill", nodeSocket});
  ASSERT_FALSE(cmd.Start());
  struct stat st {};
  // Waits for the front process to create its socket, at most 500 rounds of 10 ms, about 5
  // seconds. If it never appears, the assertions that follow fail.
  for (int i = 0; i < 500 && ::stat(front.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto c = engineclient::client::NewClientWithOpts(
      {engineclient::client::WithHost("unix://" + front), engineclient::client::WithAPIVersionNegotiation()});
  ASSERT_TRUE(c.ok());
  // An accepted upgrade gives 10, against the 99 of an engine that refuses it.
  EXPECT_EQ(f->Priority(bg, "unix://" + front, *c, {}), 10);
  auto d = f->New(bg, InitConfig{.Name = BuilderName("front"), .EndpointAddr = "unix://" + front, .NorvakAPI = *c});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto client = (*d)->Client(bg, {});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto workers = (*client)->ListWorkers(bg);
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  // Both workers of the fake node are listed, so the request did travel through the front to the
  // node and not to podman.
  EXPECT_EQ(workers->size(), 2u);
  EXPECT_EQ((*d)->Features(bg), (std::map<Feature, bool>{{NorvakLoad, true}, {OCIExporter, true}, {NorvakExporter, true},
                                                        {CacheExport, true}, {MultiPlatform, true}, {DirectPush, true}}));
  auto gw = (*d)->HostGatewayIP(bg);
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_EQ(*gw, "10.1.2.3");
  // Every other request still reaches the engine.
  auto info = (*d)->Info(bg);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Status, Status::Running);
  (*client)->Close().IgnoreError();  // the test is done with the node
  cmd.Signal(SIGKILL).IgnoreError();  // the front holds nothing that needs a clean end
  cmd.Wait().IgnoreError();           // ends by the signal
}

}  // namespace
}  // namespace norvak::buildplugin::driver::norvak
