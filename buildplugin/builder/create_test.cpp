#include "buildplugin/builder/create.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "buildplugin/builder/builder_testing.h"
#include "buildplugin/store/storeutil/storeutil.h"
#include "buildplugin/util/norvakutil/norvakutil_testing.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::builder {
namespace {

const base::Context bg = base::Context::Background();

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class CreateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"fake", "remote", "kubernetes", "norvak-container"}) {
      driver::Register(std::make_shared<buildertest::fakeFactory>(name));
    }
  }
  void SetUp() override {
    env.Unset("CRAFTMILL_HOST");
    env.Unset("KUBECONFIG");
    auto t = store::storeutil::GetStore(folder.cli());
    ASSERT_TRUE(t.ok());
    txn = std::move(t->first);
  }
  base::Result<std::shared_ptr<Builder>> create(const CreateOpts& o, const base::Context& ctx = bg) {
    return Create(ctx, *txn, folder.cli(), o);
  }
  std::shared_ptr<store::NodeGroup> stored(const std::string& name) {
    auto ng = txn->NodeGroupByName(name);
    return ng.ok() ? *ng : nullptr;
  }

  platform::testing::ScopedEnv env;
  testing::CliFolder folder{{{"ctx1", "tcp://10.0.0.1:2375"}}, "ctx1"};
  store::TxnPtr txn;
};

// Every check before the instance is saved, each with its text; nothing is stored.
TEST_F(CreateTest, RefusesBeforeSaving) {
  ASSERT_TRUE(create({.Name = "mine", .Driver = "fake", .Endpoint = "tcp://a:1"}).ok());
  struct Case {
    CreateOpts opts;
    std::string want;
  } cases[] = {
      {{.Name = "default"}, "default is a reserved name and cannot be used to identify builder instance"},
      {{.Append = true}, "append requires a builder name"},
      {{.Name = "ctx1", .Driver = "fake", .Endpoint = "tcp://b:1"}, "instance name \"ctx1\" already exists as context builder"},
      {{.Name = "nope", .Append = true}, "failed to find instance \"nope\" for append"},
      {{.Name = "mine", .Endpoint = "tcp://b:1"},
       "existing instance for \"mine\" but no append mode, specify the node name to make changes for existing instances"},
      {{.Name = "mine", .Driver = "remote", .Endpoint = "tcp://b:1", .Append = true},
       "existing instance for \"mine\" but has mismatched driver \"fake\""},
      {{.Name = "kube", .Driver = "kubernetes", .Endpoint = "x"}, "kubernetes driver does not support endpoint args \"x\""},
      {{.Name = "far", .Driver = "remote"}, "no remote endpoint provided"},
      {{.Name = "opts", .Driver = "fake", .DriverOpts = {"a=1,b"}}, "invalid value \"b\", expecting k=v"},
      {{.Name = "flags", .Driver = "fake", .CraftmilldFlags = "'x"},
       "failed to parse craftmill flags: EOF found when expecting closing quote"},
  };
  for (const auto& c : cases) {
    auto b = create(c.opts);
    ASSERT_FALSE(b.ok()) << c.want;
    EXPECT_EQ(b.error().Message(), c.want);
  }
  auto list = txn->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Nodes.size(), 1u);
}

TEST_F(CreateTest, ChoosesTheRemoteDriverForTheEnginesAddressVariable) {
  env.Set("CRAFTMILL_HOST", "tcp://10.1.1.1:1234");
  auto b = create({});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  auto ng = stored((*b)->NodeGroup()->Name);
  ASSERT_NE(ng, nullptr);
  EXPECT_EQ(ng->Driver, "remote");
  ASSERT_EQ(ng->Nodes.size(), 1u);
  EXPECT_EQ(ng->Nodes[0].Endpoint, "tcp://10.1.1.1:1234");
}

TEST_F(CreateTest, KubernetesNodeGetsAGeneratedNameAndItsEndpointURL) {
  env.Set("KUBECONFIG", "/home/u/.kube/config");
  auto b = create({.Name = "kb", .Driver = "kubernetes", .Use = true});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  auto ng = stored("kb");
  ASSERT_NE(ng, nullptr);
  ASSERT_EQ(ng->Nodes.size(), 1u);
  const auto& n = ng->Nodes[0];
  EXPECT_TRUE(std::regex_match(n.Name, std::regex("craftmill-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}-[0-9a-f]{5}")))
      << n.Name;
  EXPECT_EQ(n.Endpoint, "kubernetes:///kb?deployment=" + n.Name + "&kubeconfig=%2Fhome%2Fu%2F.kube%2Fconfig");
  EXPECT_EQ(n.CraftmilldFlags, (std::vector<std::string>{"--allow-insecure-entitlement=network.host"}));
  // Use makes it current for the command line's endpoint.
  auto current = txn->Current("ctx1");
  ASSERT_TRUE(current.ok());
  ASSERT_NE(*current, nullptr);
  EXPECT_EQ((*current)->Name, "kb");
}

// A node that fails to load takes the instance away again: a new one is removed, an existing one
// is saved back as it was.
TEST_F(CreateTest, RollsBackWhenANodeFails) {
  auto b = create({.Name = "fresh", .Driver = "fake", .Endpoint = "tcp://failing:1"});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "failed to initialize builder fresh (fresh0): engine unreachable");
  EXPECT_EQ(stored("fresh"), nullptr);

  ASSERT_TRUE(create({.Name = "kept", .Driver = "fake", .Platforms = {"linux/arm64"}, .CraftmilldFlags = "--debug",
                      .Endpoint = "tcp://a:1"})
                  .ok());
  b = create({.Name = "kept", .NodeName = "kept0", .Platforms = {"linux/amd64"}, .CraftmilldFlags = "--trace",
              .Endpoint = "tcp://failing:1"});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "failed to initialize builder kept (kept0): engine unreachable");
  auto ng = stored("kept");
  ASSERT_NE(ng, nullptr);
  ASSERT_EQ(ng->Nodes.size(), 1u);
  EXPECT_EQ(ng->Nodes[0].Endpoint, "tcp://a:1");
  EXPECT_EQ(ng->Nodes[0].CraftmilldFlags, (std::vector<std::string>{"--debug"}));
  ASSERT_EQ(ng->Nodes[0].Platforms.size(), 1u);
  EXPECT_EQ(ng->Nodes[0].Platforms[0].Architecture, "arm64");
}

// A failure of the loading as a whole rolls back too: the time limit, and a builder whose image
// options cannot be read from its engine configuration.
TEST_F(CreateTest, RollsBackWhenLoadingFails) {
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(100));
  auto b = create({.Name = "slow", .Driver = "fake", .Endpoint = "tcp://hang:1"}, ctx);
  cancel();
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(base::Is(b.error(), base::ErrDeadlineExceeded)) << b.error().Message();
  EXPECT_EQ(stored("slow"), nullptr);

  // An engine configuration that another program stored and the builder cannot read.
  store::NodeGroup bad{.Name = "badconf", .Driver = "fake"};
  bad.Nodes.push_back({.Name = "badconf0", .Endpoint = "tcp://a:1", .Files = {{"craftmilld.toml", bytes("debug = \"yes\"\n")}}});
  ASSERT_FALSE(txn->Save(bad));
  b = create({.Name = "badconf", .Endpoint = "tcp://b:1", .Append = true});
  ASSERT_FALSE(b.ok());
  auto ng = stored("badconf");
  ASSERT_NE(ng, nullptr);
  EXPECT_EQ(ng->Nodes.size(), 1u) << b.error().Message();
}

TEST(CreateFlags, AddsTheNetworkEntitlementWhereNothingElseDecides) {
  platform::testing::TempDir dir;
  const std::string grants = dir.Join("grants.toml");
  std::ofstream(grants) << "insecure-entitlements = [\"network.host\"]\n";
  const std::string ent = "--allow-insecure-entitlement=network.host";
  using Opts = std::optional<std::map<std::string, std::string>>;
  struct Case {
    std::string flags, driver;
    Opts opts;
    std::string config;
    std::vector<std::string> want;
  } cases[] = {
      {"", "norvak-container", {}, "", {ent}},
      {"", "kubernetes", {}, "", {ent}},
      {"", "remote", {}, "", {}},
      {"", "norvak-container", {}, grants, {}},
      {"--allow-insecure-entitlement=security.insecure", "norvak-container", {}, "", {"--allow-insecure-entitlement=security.insecure"}},
      {"--allow-insecure-entitlement security.insecure", "norvak-container", Opts(std::map<std::string, std::string>{{"network", "host"}}), "",
       {"--allow-insecure-entitlement", "security.insecure", ent}},
      {"--allow-insecure-entitlement=network.host", "norvak-container", Opts(std::map<std::string, std::string>{{"network", "host"}}), "", {ent}},
      // Reading stops at the first option it does not know.
      {"--debug --allow-insecure-entitlement=security.insecure", "norvak-container", {}, "",
       {"--debug", "--allow-insecure-entitlement=security.insecure", ent}},
  };
  for (const auto& c : cases) {
    auto got = parseCraftmilldFlags(c.flags, c.driver, c.opts, c.config);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.flags << " " << c.driver;
  }
}

TEST(CreateDriverOpts, ReadsQuotedFieldsAndKeepsTheLastKey) {
  auto none = csvToMap({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto m = csvToMap({"a=1,\"b=2,3\"", "a=4"});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(**m, (std::map<std::string, std::string>{{"a", "4"}, {"b", "2,3"}}));
}

}  // namespace
}  // namespace norvak::buildplugin::builder
