/*
 * Checks the container driver at three depths: option parsing through the registered factory, the
 * helpers for configuration files, daemon flags and registry credentials, and the container's
 * lifecycle in a real engine. The first two need no engine: the factory cases pass a client whose
 * socket does not exist, and the file cases touch just a temporary folder. The lifecycle tests
 * share one engine and its imported images, and are skipped when it cannot start. Each uses its
 * own node name, which also names the container and its state volume, and ends by removing both.
 */
#include "buildplugin/driver/norvakcontainer/norvakcontainer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "buildengine/client/client.h"
#include "buildplugin/driver/norvakcontainer/containerdriver.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer_testing.h"
#include "buildplugin/util/progress/progress_testing.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/client/client.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::driver::norvakcontainer {
namespace {

const base::Context bg = base::Context::Background();
// An Error converts to true when it holds a failure, so EXPECT_FALSE on a returned Error below
// means that the call succeeded.
std::string msg(const base::Error& e) { return e ? e.Message() : ""; }

// Gives the factory a client that is not null without needing an engine, since the option cases
// look just at how the driver is configured.
APIClient unreachableAPI() {
  auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost("unix:///nonexistent/engine.sock")});
  return *c;
}

// Goes through the registered factory, so the options are parsed and refused in New rather than
// set on the driver directly.
base::Result<std::unique_ptr<Driver>> newDriver(InitConfig cfg) {
  auto f = GetFactory(std::string(kDriverName), true);
  if (!f.ok()) return f.error();
  return (*f)->New(bg, cfg);
}

TEST(Factory, Options) {
  auto f = GetFactory(std::string(kDriverName), true);
  ASSERT_TRUE(f.ok());
  // With an API client the priority is 30 and without one 70, although New then refuses to build
  // the driver.
  EXPECT_EQ((*f)->Priority(bg, "", unreachableAPI(), {}), 30);
  EXPECT_EQ((*f)->Priority(bg, "", nullptr, {}), 70);
  EXPECT_EQ(msg(newDriver({.Name = "n"}).error()), "norvak-container driver requires norvak API access");

  struct Case {
    std::map<std::string, std::string> opts;
    std::string err;  // a prefix; empty for success
    // Runs on the built driver; null in the refused cases, which leave the loop before it would be
    // called.
    std::function<void(const containerDriver&)> check;
  } cases[] = {
      {{}, "", [](const containerDriver& d) {
         // An absent restart-policy takes this default, while one given as the empty string, in
         // the next case, leaves the policy name empty.
         EXPECT_EQ(std::string(d.restartPolicy.Name), "unless-stopped");
         EXPECT_EQ(d.restartPolicy.MaximumRetryCount, 0);
         ASSERT_EQ(d.gpus.size(), 1u);
         // -1 is the count that parseCount gives for "all".
         EXPECT_EQ(d.gpus[0].Count, -1);
         EXPECT_FALSE(d.defaultLoad);
         EXPECT_EQ(d.memory.Value(), 0);
         EXPECT_EQ(d.image, "");
       }},
      {{{"restart-policy", ""}}, "", [](const containerDriver& d) { EXPECT_EQ(std::string(d.restartPolicy.Name), ""); }},
      {{{"restart-policy", "on-failure:3"}}, "", [](const containerDriver& d) {
         EXPECT_EQ(std::string(d.restartPolicy.Name), "on-failure");
         EXPECT_EQ(d.restartPolicy.MaximumRetryCount, 3);
       }},
      {{{"restart-policy", ":3"}}, "invalid restart policy format: no policy provided before colon", nullptr},
      {{{"memory-swap", "-1"}, {"memory", "0"}}, "", [](const containerDriver& d) {
         // The swap limit takes -1 as a value; the next case shows plain memory refusing the same
         // text.
         EXPECT_EQ(d.memorySwap.Value(), -1);
         EXPECT_EQ(d.memory.Value(), 0);
       }},
      {{{"memory", "-1"}}, "invalid size", nullptr},
      {{{"env.FOO", ""}, {"env.BAR", "1"}}, "", [](const containerDriver& d) {
         EXPECT_EQ(d.env, (std::vector<std::string>{"BAR=1", "FOO="}));  // the map walks its keys in order
       }},
      {{{"env.", "x"}}, R"(invalid env option "env.", expecting env.FOO=bar)", nullptr},
      {{{"default-load", "yes"}}, "strconv.ParseBool: parsing \"yes\"", nullptr},
      {{{"default-load", "True"}}, "", [](const containerDriver& d) { EXPECT_TRUE(d.defaultLoad); }},
      {{{"Image", "x"}}, "invalid driver option Image for norvak-container driver", nullptr},
      {{{"cpu-quota", "12x"}}, "strconv.ParseInt: parsing \"12x\"", nullptr},
      {{{"cpu-shares", "512"}, {"network", "host"}, {"cgroup-parent", "/p"}, {"image", "img:1"}}, "",
       [](const containerDriver& d) {
         EXPECT_EQ(d.cpuShares, 512);
         EXPECT_EQ(d.netMode, "host");
         EXPECT_EQ(d.cgroupParent, "/p");
         EXPECT_EQ(d.image, "img:1");
       }},
  };
  for (const auto& c : cases) {
    // Names the case by its first option in key order, so the one with env.FOO and env.BAR shows
    // as env.BAR=1.
    SCOPED_TRACE(c.opts.empty() ? "no options" : c.opts.begin()->first + "=" + c.opts.begin()->second);
    auto d = newDriver({.Name = "millctl_craftmill_n", .NorvakAPI = unreachableAPI(), .DriverOpts = c.opts});
    if (!c.err.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_TRUE(d.error().Message().starts_with(c.err)) << d.error().Message();
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // Casting to a reference throws if the factory built another type, so check cannot be handed a
    // null driver.
    c.check(dynamic_cast<containerDriver&>(**d));
  }
}

TEST(Files, ConfigFilesStayBeneathTheirFolder) {
  struct Case {
    std::string name, err;
  } refused[] = {
      {"/etc/passwd", R"(invalid configuration file name "/etc/passwd")"},
      {"../../x", R"(invalid configuration file name "../../x")"},
      {"certs/../../x", R"(invalid configuration file name "certs/../../x")"},
      {"", R"(invalid configuration file name "")"},
  };
  for (const auto& c : refused) {
    // One bad name refuses the whole set, even with a valid file beside it. The third name shows
    // that ".." is refused in the middle of a path too, not just at its start.
    auto dir = writeConfigFiles({{"craftmilld.toml", {'a'}}, {c.name, {'x'}}});
    ASSERT_FALSE(dir.ok()) << c.name;
    EXPECT_EQ(dir.error().Message(), c.err);
  }
  auto dir = writeConfigFiles({{"craftmilld.toml", {'a', '\n'}}, {"certs/reg/key.pem", {'k'}}});
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A
  // failed stat is recorded and gives 0, as st starts zeroed. EXPECT is needed because ASSERT
  // cannot return from a lambda that yields a value.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(*dir), 0700u);
  EXPECT_EQ(mode(*dir + "/craftmill"), 0700u);
  EXPECT_EQ(mode(*dir + "/craftmill/certs/reg"), 0700u);
  EXPECT_EQ(mode(*dir + "/craftmill/certs/reg/key.pem"), 0600u);
  EXPECT_EQ(mode(*dir + "/craftmill/craftmilld.toml"), 0600u);
  EXPECT_TRUE(std::filesystem::path(*dir).filename().string().starts_with("craftmilld-config"));
  // The caller owns the folder that writeConfigFiles returns, so the test deletes it.
  std::filesystem::remove_all(*dir);

  // The presence of the craftmilld.toml entry decides, not its content, which is empty here. The
  // path is the one inside the container, and the node's own flags follow it.
  EXPECT_EQ(getCraftmillFlags({.CraftmilldFlags = {"--debug"}, .Files = {{"craftmilld.toml", {}}}}),
            (std::vector<std::string>{"--config", "/etc/craftmill/craftmilld.toml", "--debug"}));
  EXPECT_EQ(getCraftmillFlags({.CraftmilldFlags = {"--debug"}}), (std::vector<std::string>{"--debug"}));
}

// Hands out the same credentials for whatever host is asked and records that host, so the test can
// see which registry a reference resolved to.
struct fixedAuth : Auth {
  std::string asked;
  base::Partial<engineclient::api::types::registry::AuthConfig> GetAuthConfig(std::string_view host) override {
    asked = host;
    return {{.Username = "u", .Password = "p"}, {}};
  }
};

TEST(Files, RegistryAuthForRef) {
  EXPECT_EQ(*RegistryAuthForRef("tavro/craftmill", nullptr), "");
  fixedAuth a;
  auto enc = RegistryAuthForRef("registry.example:5000/craftmill", &a);
  ASSERT_TRUE(enc.ok());
  // The port is part of the host that is asked for; the path after the slash is not.
  EXPECT_EQ(a.asked, "registry.example:5000");
  EXPECT_EQ(base::Base64URLEncode(R"({"username":"u","password":"p"})"), *enc);
  ASSERT_TRUE(RegistryAuthForRef("tavro/craftmill", &a).ok());
  // A reference that names no registry is looked up under the default index's URL, not under a
  // bare host name.
  EXPECT_EQ(a.asked, "https://index.norvak.io/v1/");
  EXPECT_FALSE(RegistryAuthForRef("no spaces allowed", &a).ok());
}

using recorder = util::progress::testing::Recorder;

class ContainerDriverTest : public ::testing::Test {
 protected:
  // Starts one engine for the whole suite. If there is none, or it fails to start, engine stays
  // null and SetUp skips each test; a failed image import is kept in setupError instead and fails
  // each test.
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) return;
    // Ownership passes to the static pointer, which TearDownTestSuite deletes.
    engine = std::move(*e).release();
    auto img = testing::ImportBuildEngineImage(*engine, CRAFTMILLD_PATH, MORTISE_PATH);
    auto bb = engine->ImportBusybox();
    if (!img.ok() || !bb.ok()) {
      setupError = new std::string(msg(img.ok() ? bb.error() : img.error()));
    }
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    if (engine == nullptr) GTEST_SKIP() << "podman's engine service is not available";
    // The text after << is evaluated just when the check fails, so a null setupError is not
    // dereferenced.
    ASSERT_EQ(setupError, nullptr) << *setupError;
    // The client's connections go through a folder of the pipes, which is the test's own.
    env_.Set("NORVAK_PIPE_DIR", pipes_.path());
    auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine->Host()),
                                                      engineclient::client::WithAPIVersionNegotiation()});
    ASSERT_TRUE(c.ok());
    api = *c;
  }
  // podman answers through its exit status, which is nonzero when the volume is missing.
  bool volumeExists(const std::string& name) { return engine->Run({"volume", "exists", name}).ok(); }

  static inline engineclient::enginetest::Engine* engine = nullptr;
  static inline std::string* setupError = nullptr;
  // Members are destroyed in reverse order, so this folder outlives env_, which points at it, and
  // this fixture's hold on api.
  platform::testing::TempDir pipes_;
  platform::testing::ScopedEnv env_;
  APIClient api;
};

// Takes one node through create, stop, restart and both kinds of removal. Each step relies on the
// state left by the one before, so the order matters.
TEST_F(ContainerDriverTest, BootDialStopAndRemove) {
  const std::string n = "millctl_craftmill_node0";
  auto made = newDriver({.Name = n,
                         .NorvakAPI = api,
                         .CraftmilldFlags = {"--debug"},
                         .Files = {{"craftmilld.toml", {'x', '\n'}}, {"certs/ca.pem", {'c'}}}});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Driver& d = **made;
  EXPECT_EQ(d.Info(bg)->Status, Status::Inactive);

  recorder rec;
  base::Error err = d.Bootstrap(bg, util::progress::LoggerOf(rec));
  ASSERT_FALSE(err) << err.Message() << "\n" << rec.Logs();
  // The text after the colon is the step's error, empty on success; the readiness test below finds
  // a message there.
  EXPECT_EQ(rec.Completed(), (std::vector<std::string>{"[internal] booting craftmill: "}));
  // No registry answers here: the image the engine holds serves.
  EXPECT_TRUE(rec.SawStatus("pulling failed, using local image tavro/craftmill:millctl-stable-1"));
  EXPECT_TRUE(rec.SawStatus("creating container " + n));
  EXPECT_EQ(d.Info(bg)->Status, Status::Running);

  auto inspected = api->ContainerInspect(bg, n);
  ASSERT_TRUE(inspected.ok());
  const auto& hc = *inspected->ContainerJSONBase->HostConfig;
  EXPECT_TRUE(hc.Privileged);
  EXPECT_EQ(hc.Init, std::optional<bool>(true));
  EXPECT_EQ(std::string(hc.RestartPolicy.Name), "unless-stopped");
  ASSERT_TRUE(inspected->Mounts && inspected->Mounts->size() == 1u);
  EXPECT_EQ((*inspected->Mounts)[0].Type, "volume");
  // The volume's name derives from the container's, which lets the test look for it once the
  // container is gone.
  EXPECT_EQ((*inspected->Mounts)[0].Name, n + "_state");
  EXPECT_EQ((*inspected->Mounts)[0].Destination, "/var/lib/craftmill");
  EXPECT_EQ(*inspected->Config->Cmd,
            (engineclient::api::types::strslice::StrSlice{"--config", "/etc/craftmill/craftmilld.toml", "--debug"}));
  // The files arrive owned by root, with the archive's rule on their modes.
  auto shown = engine->Run({"exec", n, "/bin/busybox", "stat", "-c", "%a %u:%g %n", "/etc/craftmill/craftmilld.toml",
                            "/etc/craftmill/certs/ca.pem"});
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_EQ(*shown, "711 0:0 /etc/craftmill/craftmilld.toml\n711 0:0 /etc/craftmill/certs/ca.pem\n");

  auto v = d.Version(bg);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, "v0.13.2");
  EXPECT_EQ(msg(d.HostGatewayIP(bg).error()), "host-gateway is not supported by the norvak-container driver");

  // A client over the daemon's standard streams.
  {
    // The braces drop this client before the daemon it talks to is stopped.
    auto c = d.Client(bg, {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto workers = (*c)->ListWorkers(bg);
    EXPECT_TRUE(workers.ok()) << workers.error().Message();
  }

  EXPECT_FALSE(d.Stop(bg, false));
  EXPECT_EQ(d.Info(bg)->Status, Status::Stopped);
  EXPECT_FALSE(d.Stop(bg, false));  // stopped already: nothing to do
  // A fresh recorder is needed: rec already holds the "creating container" status of the first
  // boot, so it could not show that this boot reuses the container.
  recorder again;
  ASSERT_FALSE(d.Bootstrap(bg, util::progress::LoggerOf(again)));
  EXPECT_TRUE(again.SawStatus("starting container " + n));
  EXPECT_FALSE(again.SawStatus("creating container " + n));

  // The third argument decides over the state volume: false keeps it, as checked here, and true
  // removes it in the calls below.
  EXPECT_FALSE(d.Rm(bg, true, false, true));
  EXPECT_EQ(d.Info(bg)->Status, Status::Inactive);
  EXPECT_TRUE(volumeExists(n + "_state"));
  ASSERT_FALSE(d.Bootstrap(bg, util::progress::LoggerOf(again)));
  EXPECT_FALSE(d.Rm(bg, true, true, true));
  EXPECT_FALSE(volumeExists(n + "_state"));
  EXPECT_FALSE(d.Rm(bg, true, true, true));  // nothing left: nothing to do
}

// The flags act as the container's command here: a shell writes one line to stderr and then
// sleeps, so the container stays up while the probes fail and its log has a known text to look
// for.
TEST_F(ContainerDriverTest, ReadinessFailureShowsTheLogs) {
  const std::string n = "millctl_craftmill_broken";
  // A daemon that never serves: busybox has no mortise, so every probe fails.
  auto made = newDriver({.Name = n,
                         .NorvakAPI = api,
                         .CraftmilldFlags = {"/bin/sh", "-c", "echo daemon broke >&2; exec sleep 60"},
                         .DriverOpts = {{"image", "localhost/busybox:latest"}}});
  ASSERT_TRUE(made.ok());
  // Shortens the wait between probes so that the boot gives up quickly. The field belongs to the
  // concrete driver, hence the cast, and must be set before Bootstrap.
  dynamic_cast<containerDriver&>(**made).readinessPause = std::chrono::milliseconds(1);
  recorder rec;
  base::Error err = (*made)->Bootstrap(bg, util::progress::LoggerOf(rec));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("exit code ")) << err.Message();
  EXPECT_NE(rec.Logs().find("daemon broke"), std::string::npos) << rec.Logs();
  ASSERT_FALSE(rec.Completed().empty());
  EXPECT_EQ(rec.Completed().back(), "[internal] booting craftmill: " + err.Message());

  // A context that ends during the wait ends the boot with its cause.
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(300));
  // The pause of 5 s far exceeds the context's 300 ms, so the deadline falls inside the wait,
  // which must break off early instead of sleeping to its end.
  dynamic_cast<containerDriver&>(**made).readinessPause = std::chrono::seconds(5);
  EXPECT_TRUE(base::Is((*made)->Bootstrap(ctx, util::progress::LoggerOf(rec)), base::ErrDeadlineExceeded));
  cancel();
  // The engine is shared by the suite, so the container and its volume must not stay behind.
  EXPECT_FALSE((*made)->Rm(bg, true, true, true));
}

}  // namespace
}  // namespace norvak::buildplugin::driver::norvakcontainer
