// The build history of a builder node, followed through the builder store, the node's driver
// and the node's build engine (the engine stand-in, over TCP), as forgewatch runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <utility>

#include "buildengine/client/client_testing.h"
#include "buildplugin/driver/remote/remote.h"
#include "buildplugin/store/store.h"
#include "buildplugin/util/confutil/confutil.h"
#include "cli/command/cli.h"
#include "forgewatch/buildmanager/manager.h"
#include "forgewatch/logger/logger.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::buildmanager {
namespace {

constexpr const char* kState = R"({"history":[
  {"Ref":"done1","FrontendAttrs":{"target":"web","context":"."},"CreatedAt":"2025-01-01T00:00:00Z",
   "CompletedAt":"2025-01-01T00:01:00Z","numTotalSteps":3},
  {"Ref":"run1","FrontendAttrs":{"target":"api"},"CreatedAt":"2025-01-01T00:00:00Z"}]})";

// A user's folders of their own, and a remote builder "mill" whose one node is a node stand-in.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", dir.Join("home"));
    env.Set("NORVAK_CONFIG", dir.Join("home/.norvak"));
    env.Set("NORVAK_HOST", "unix://" + dir.Join("no-engine.sock"));
    // The client's connections go through a folder of the pipes, which is the test's own.
    env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
    buildplugin::driver::remote::Init();
  }
  // Saves the builder with its node at addr and follows its history.
  void follow(const std::string& addr) {
    auto ref = norvakcli::Ref::New();
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    {
      auto s = buildplugin::store::New(buildplugin::util::confutil::NewConfig((*ref)->CLI().get()));
      ASSERT_TRUE(s.ok());
      auto t = s->Txn();
      ASSERT_TRUE(t.ok());
      buildplugin::store::NodeGroup ng{.Name = "mill", .Driver = "remote"};
      ASSERT_FALSE(ng.Update("", addr, {}, true, true, std::nullopt, "", std::nullopt));
      nodeName = ng.Nodes.at(0).Name;
      ASSERT_FALSE(t->first->Save(ng));
    }
    auto bm = buildermanager::Manager::New(*ref);
    ASSERT_TRUE(bm.ok()) << bm.error().Message();
    auto store = buildstore::Store::New(base::Context::Background(), {dir.Join("store")});
    ASSERT_TRUE(store.ok());
    auto made = Manager::New({*bm, *store, {}});
    ASSERT_TRUE(made.ok());
    m = *made;
  }
  // The completed builds listed once the list holds ref (within the limit).
  nlohmann::json listedWith(const std::string& ref, std::chrono::seconds limit = std::chrono::seconds(10)) {
    nlohmann::json list;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      auto got = m->List(base::Context::Background(), {"mill", ""});
      if (!got.ok()) return list;
      list = nlohmann::json::parse(*got);
      for (const auto& e : list) {
        if (e["Record"]["Ref"] == ref) return list;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return list;
  }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::string nodeName;
  std::shared_ptr<Manager> m;
};

TEST_F(NodeTest, FollowsANodesHistory) {
  buildengine::client::testing::Node node(kState, {"tcp://127.0.0.1:0"});
  ASSERT_TRUE(node.ready());
  follow(node.Bound("tcp://127.0.0.1:0"));
  ASSERT_TRUE(m);
  const base::Context bg = base::Context::Background();
  const std::string done = "mill/" + nodeName + "/done1";

  // The listener's first stream replays the node's records: the completed one is listed.
  const nlohmann::json list = listedWith(done);
  ASSERT_EQ(list.size(), 1u);
  const auto& e = list[0];
  EXPECT_EQ(e["Record"]["Ref"], done);
  EXPECT_EQ(e["Name"], ". (web)");
  EXPECT_EQ(e["Builder"]["Name"], "mill");
  EXPECT_EQ(nlohmann::json::parse(*m->List(bg, {"", done})).size(), 1u);

  // The running one comes first on a stream, as an update.
  auto feed = m->Listen(bg, {"mill", ""});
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
  (void)m->ListenBuild(dctx, "mill", nodeName, "done1", [&](const std::string& json) -> base::Error {
    direct.push_back(json);
    dcancel();
    return {};
  });
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(direct[0])["Record"]["Ref"], done);
  ASSERT_FALSE(m->Delete(bg, {done}));
  EXPECT_EQ(node.Calls("UpdateBuildHistory").size(), 1u);
  // A record the node no longer has counts as deleted.
  EXPECT_FALSE(m->Delete(bg, {done}));
}

// When each stream of a listener began, from the line it logs then (the logger is the process's
// and keeps its hooks, so the one hook lives as long).
class StreamStarts : public norvak::logger::Hook {
 public:
  static StreamStarts& Get() {
    static auto* hook = [] {
      auto h = std::make_shared<StreamStarts>();
      logger::Log().logger().AddHook(h);
      return h.get();
    }();
    return *hook;
  }
  std::vector<norvak::logger::Level> Levels() override { return {norvak::logger::Level::Info}; }
  base::Error Fire(const norvak::logger::Entry& e) override {
    if (!e.message.starts_with("starting listener for ")) return {};
    std::lock_guard lock(mu_);
    starts_.push_back(std::chrono::steady_clock::now());
    return {};
  }
  std::vector<std::chrono::steady_clock::time_point> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(starts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

// A node that stops and comes back on its address, refusing every call for a while as a node
// that is starting does: the listener tries again after waits that grow, and follows the new
// history once the node answers.
TEST_F(NodeTest, ARestartedNodeIsFollowedAgain) {
  StreamStarts::Get().Take();
  std::string addr;
  {
    buildengine::client::testing::Node first(kState, {"tcp://127.0.0.1:0"});
    ASSERT_TRUE(first.ready());
    addr = first.Bound("tcp://127.0.0.1:0");
    follow(addr);
    ASSERT_TRUE(m);
    ASSERT_EQ(listedWith("mill/" + nodeName + "/done1").size(), 1u);
  }
  std::string state = kState;
  // Last in the history, so that once it is listed the stream has replayed the rest too.
  state.insert(state.rfind(']'),
               R"(,{"Ref":"done2","CreatedAt":"2025-01-02T00:00:00Z","CompletedAt":"2025-01-02T00:01:00Z"})");
  state.insert(1, R"("unavailableMillis": "3000",)");
  buildengine::client::testing::Node second(state, {addr});
  ASSERT_TRUE(second.ready());
  const nlohmann::json list = listedWith("mill/" + nodeName + "/done2", std::chrono::seconds(60));
  EXPECT_EQ(list.size(), 2u) << list.dump();
  EXPECT_FALSE(second.Calls("ListenBuildHistory").empty());
  // The first stream, then one per try while the node was away or refused. The waits between
  // tries are at least half of 100 ms, 150 ms, 225 ms, ...: from the first try after the stop
  // to the fourth after it, at least 75 + 112 + 169 ms went by (a loop without its back-off
  // takes a few milliseconds).
  const auto starts = StreamStarts::Get().Take();
  ASSERT_GE(starts.size(), 5u);
  EXPECT_GE(starts[4] - starts[1], std::chrono::milliseconds(356));
}

}  // namespace
}  // namespace norvak::forgewatch::buildmanager
