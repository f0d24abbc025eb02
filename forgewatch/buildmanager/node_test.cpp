// The build history of a builder node, followed through the builder store, the node's driver
// and the node's build engine (the engine stand-in, over TCP), as forgewatch runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "buildengine/client/client_testing.h"
#include "buildplugin/driver/remote/remote.h"
#include "buildplugin/store/store.h"
#include "buildplugin/util/confutil/confutil.h"
#include "cli/command/cli.h"
#include "forgewatch/buildmanager/manager.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::buildmanager {
namespace {

constexpr const char* kState = R"({"history":[
  {"Ref":"done1","FrontendAttrs":{"target":"web","context":"."},"CreatedAt":"2025-01-01T00:00:00Z",
   "CompletedAt":"2025-01-01T00:01:00Z","numTotalSteps":3},
  {"Ref":"run1","FrontendAttrs":{"target":"api"},"CreatedAt":"2025-01-01T00:00:00Z"}]})";

TEST(NodeTest, FollowsANodesHistory) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("HOME", dir.Join("home"));
  env.Set("NORVAK_CONFIG", dir.Join("home/.norvak"));
  env.Set("NORVAK_HOST", "unix://" + dir.Join("no-engine.sock"));
  // The client's connections go through a folder of the pipes, which is the test's own.
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  buildengine::client::testing::Node node(kState, {"tcp://127.0.0.1:0"});
  ASSERT_TRUE(node.ready());
  buildplugin::driver::remote::Init();
  auto ref = norvakcli::Ref::New();
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  std::string nodeName;
  {
    auto s = buildplugin::store::New(buildplugin::util::confutil::NewConfig((*ref)->CLI().get()));
    ASSERT_TRUE(s.ok());
    auto t = s->Txn();
    ASSERT_TRUE(t.ok());
    buildplugin::store::NodeGroup ng{.Name = "mill", .Driver = "remote"};
    ASSERT_FALSE(ng.Update("", node.Bound("tcp://127.0.0.1:0"), {}, true, true, std::nullopt, "", std::nullopt));
    nodeName = ng.Nodes.at(0).Name;
    ASSERT_FALSE(t->first->Save(ng));
  }
  auto bm = buildermanager::Manager::New(*ref);
  ASSERT_TRUE(bm.ok()) << bm.error().Message();
  auto store = buildstore::Store::New(base::Context::Background(), {dir.Join("store")});
  ASSERT_TRUE(store.ok());
  auto m = Manager::New({*bm, *store, {}});
  ASSERT_TRUE(m.ok());
  const base::Context bg = base::Context::Background();
  const std::string done = "mill/" + nodeName + "/done1";

  // The listener's first stream replays the node's records: the completed one is listed.
  nlohmann::json list;
  for (int i = 0; i < 200; i++) {
    auto got = (*m)->List(bg, {"mill", ""});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    list = nlohmann::json::parse(*got);
    if (!list.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(list.size(), 1u);
  const auto& e = list[0];
  EXPECT_EQ(e["Record"]["Ref"], done);
  EXPECT_EQ(e["Name"], ". (web)");
  EXPECT_EQ(e["Builder"]["Name"], "mill");
  EXPECT_EQ(nlohmann::json::parse(*(*m)->List(bg, {"", done})).size(), 1u);

  // The running one comes first on a stream, as an update.
  auto feed = (*m)->Listen(bg, {"mill", ""});
  ASSERT_TRUE(feed.ok()) << feed.error().Message();
  std::vector<std::shared_ptr<const std::string>> streamed;
  base::Error err;
  ASSERT_TRUE((*feed)->Take(streamed, &err));
  ASSERT_EQ(streamed.size(), 1u);
  auto r = nlohmann::json::parse(*streamed[0]);
  EXPECT_EQ(r["Type"], "update");
  EXPECT_EQ(r["Record"]["Ref"], "mill/" + nodeName + "/run1");

  // One build straight from its node, and the deletion of a record on the node.
  std::vector<std::string> direct;
  auto [dctx, dcancel] = base::WithTimeout(bg, std::chrono::seconds(10));
  (void)(*m)->ListenBuild(dctx, "mill", nodeName, "done1", [&](const std::string& json) -> base::Error {
    direct.push_back(json);
    dcancel();
    return {};
  });
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(direct[0])["Record"]["Ref"], done);
  ASSERT_FALSE((*m)->Delete(bg, {done}));
  EXPECT_EQ(node.Calls("UpdateBuildHistory").size(), 1u);
  // A record the node no longer has counts as deleted.
  EXPECT_FALSE((*m)->Delete(bg, {done}));
}

}  // namespace
}  // namespace norvak::forgewatch::buildmanager
