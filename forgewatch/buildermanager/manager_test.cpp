#include "forgewatch/buildermanager/manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "buildplugin/driver/remote/remote.h"
#include "buildplugin/store/store.h"
#include "buildplugin/util/confutil/confutil.h"
#include "cli/command/cli.h"
#include "cli/command/defaultcontext.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/context/store/store.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::buildermanager {
namespace {

// A user's configuration folders of their own, and an engine address where none answers.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", dir.Join("home"));
    env.Set("NORVAK_CONFIG", dir.Join("home/.norvak"));
    env.Set("NORVAK_HOST", "unix://" + dir.Join("no-engine.sock"));
    env.Unset("CRAFTMILL_HOST");
  }
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
};

// A new instance in the builder store reaches the table (and every stream) on its own. (Builders
// are created with the same manager: making one takes most of a test's time.)
TEST_F(ManagerTest, FollowsTheBuilderStore) {
  // The built-in context still names the machine's engine pipe.
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  buildplugin::driver::remote::Init();
  auto ref = norvakcli::Ref::New();
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto m = Manager::New(*ref);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<std::string> seen;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  std::thread writer([&, ref = *ref] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto s = buildplugin::store::New(buildplugin::util::confutil::NewConfig(ref->CLI().get()));
    ASSERT_TRUE(s.ok());
    auto t = s->Txn();
    ASSERT_TRUE(t.ok());
    buildplugin::store::NodeGroup ng{.Name = "mill", .Driver = "remote"};
    (void)ng.Update("", "tcp://127.0.0.1:1", {"linux/arm64"}, true, true, std::nullopt, "", std::nullopt);
    EXPECT_FALSE(t->first->Save(ng));
  });
  base::Error err = (*m)->Listen(ctx, [&](const std::string& json) -> base::Error {
    auto e = nlohmann::json::parse(json);
    seen.push_back(e["Type"].get<std::string>() + " " + e["Builder"]["Name"].get<std::string>());
    if (e["Builder"]["Name"] == "mill") cancel();
    return {};
  }, false);
  writer.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "update default");  // the snapshot first
  EXPECT_EQ(seen.back(), "update mill");

  // A builder created through the manager is saved by the millctl library and its name returned;
  // one whose node refuses its settings is not kept.
  const base::Context bg = base::Context::Background();
  EXPECT_EQ((*m)->Create(bg, {.Name = "default"}).error().Message(),
            "default is a reserved name and cannot be used to identify builder instance");
  auto refused = (*m)->Create(bg, {.Name = "far", .Driver = "remote", .CraftmilldFlags = {"--debug", "it's"},
                                   .Endpoint = "tcp://127.0.0.1:1"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "failed to initialize builder far (far0): setting craftmill flags is not supported for remote driver");
  auto name = (*m)->Create(bg, {.Name = "far", .Driver = "remote", .Endpoint = "tcp://127.0.0.1:1"});
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "far");
  auto s = buildplugin::store::New(buildplugin::util::confutil::NewConfig((*ref)->CLI().get()));
  ASSERT_TRUE(s.ok());
  auto t = s->Txn();
  ASSERT_TRUE(t.ok());
  auto ng = t->first->NodeGroupByName("far");
  ASSERT_TRUE(ng.ok()) << ng.error().Message();
  ASSERT_EQ((*ng)->Nodes.size(), 1u);
  EXPECT_EQ((*ng)->Nodes[0].Endpoint, "tcp://127.0.0.1:1");
  EXPECT_TRUE((*ng)->Nodes[0].CraftmilldFlags.empty());
}

// The user switches the command line's context by hand (the file saved anew, as the command line
// saves it): the builder of the new context becomes the default on every stream.
TEST_F(ManagerTest, AContextSwitchMovesTheDefaultBuilder) {
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  env.Unset("NORVAK_HOST");  // a host in the environment would pin the context
  env.Unset("NORVAK_CONTEXT");
  auto ref = norvakcli::Ref::New();
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  ASSERT_FALSE((*ref)->CLI()->ContextStore()->CreateOrUpdate(
      {.Name = "other",
       .Metadata = std::make_shared<cli::context::store::Typed<cli::command::NorvakContext>>(),
       .Endpoints = {{cli::context::norvak::NorvakEndpoint,
                      std::make_shared<cli::context::store::Typed<cli::context::norvak::EndpointMeta>>(
                          cli::context::norvak::EndpointMeta{"unix://" + dir.Join("other.sock"), false})}}}));
  auto m = Manager::New(*ref);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::map<std::string, bool> isDefault;
  bool switched = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Error err = (*m)->Listen(ctx, [&](const std::string& json) -> base::Error {
    auto e = nlohmann::json::parse(json);
    isDefault[e["Builder"]["Name"].get<std::string>()] = e["Builder"].value("IsDefault", false);
    if (!switched && isDefault["default"] && isDefault.contains("other")) {
      switched = true;
      const std::string file = dir.Join("home/.norvak/config.json");
      std::ofstream(file + ".new") << R"({"currentContext": "other"})";
      std::filesystem::rename(file + ".new", file);
    }
    if (switched && isDefault["other"] && !isDefault["default"]) cancel();
    return {};
  }, false);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_TRUE(switched);
  EXPECT_TRUE(isDefault["other"]);
  EXPECT_FALSE(isDefault["default"]);
  EXPECT_EQ((*ref)->Current(), "other");
}

}  // namespace
}  // namespace norvak::forgewatch::buildermanager
