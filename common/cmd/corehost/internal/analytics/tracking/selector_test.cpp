/*
 * Runs the selector over two clients that only record what they are given, with a real write cache
 * and feature manager. Since neither client confirms an event, the stored one stays in the cache
 * and is sent again at each change of a transport's flag.
 */
#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/analytics/tracking/selector.h"
#include "platform/env_testing.h"

namespace norvak::corehost::analytics::tracking {
namespace {

class countingClient : public trackingClient {
 public:
  base::Error SendEvent(const std::string&, const std::string& id, const Properties& p, const Properties&) override {
    ids.push_back(id);
    // Separates a replayed event from a direct send: the test's own properties have no fromCache,
    // while entries read back from the cache carry it.
    from_cache.push_back(p.count("fromCache") != 0);
    return {};
  }
  base::Error Identify(const std::string&, const Properties&) override { return {}; }
  base::Error Close() override {
    closed = true;
    return {};
  }
  std::vector<std::string> ids;
  std::vector<bool> from_cache;
  bool closed = false;
};

TEST(SelectorTest, SendsThroughEnabledTransportsAndResendsTheCacheWhenOneIsSwitched) {
  platform::testing::TempDir dir;
  auto wc = std::make_shared<writecache::cache>(dir.Join("wc.dat"), "run");
  features::Manager manager(dir.Join("features-overrides.json"), [] { return false; });
  auto segment = std::make_shared<countingClient>();
  auto pelvor = std::make_shared<countingClient>();
  trackingClientProxy proxy(wc, manager, {{"DesktopSegmentTracking", segment}, {"DesktopPelvorTracking", pelvor}});

  writecache::Entry e{.EventId = "evt", .EventUuid = "u1"};
  e.Properties = {{"sessionId", "run"}};
  wc->Store(e);
  ASSERT_FALSE(proxy.SendEvent("evt", "u1", e.Properties, {}));
  EXPECT_EQ(segment->ids, std::vector<std::string>{"u1"});  // the defaults: Segment on, Pelvor off
  EXPECT_TRUE(pelvor->ids.empty());

  ASSERT_FALSE(manager.ToggleFeature(base::Context(), "DesktopPelvorTracking", true, ""));
  EXPECT_EQ(pelvor->ids, std::vector<std::string>{"u1"});
  // Segment has the direct send and the replay, as it was on throughout; Pelvor has only the
  // replay. The check follows at once, so the change callback must have run by the time
  // ToggleFeature returns.
  EXPECT_EQ(segment->ids, (std::vector<std::string>{"u1", "u1"}));
  EXPECT_TRUE(pelvor->from_cache.at(0));

  ASSERT_FALSE(manager.ToggleFeature(base::Context(), "IdleBalloon", true, ""));  // not a transport's flag
  EXPECT_EQ(pelvor->ids.size(), 1u);

  ASSERT_FALSE(manager.ToggleFeature(base::Context(), "DesktopPelvorTracking", false, ""));
  ASSERT_FALSE(manager.ToggleFeature(base::Context(), "DesktopSegmentTracking", false, ""));
  // Taken after both toggles, because switching Pelvor off replays u1 through Segment once more:
  // three sends there and one on Pelvor make 4. Switching Segment off then replays to nobody.
  size_t before = segment->ids.size() + pelvor->ids.size();
  ASSERT_FALSE(proxy.SendEvent("evt", "u2", {}, {}));  // both off: accepted, sent nowhere
  EXPECT_EQ(segment->ids.size() + pelvor->ids.size(), before);
  ASSERT_FALSE(proxy.Close());
  EXPECT_TRUE(pelvor->closed);
  EXPECT_TRUE(segment->closed);
}

}  // namespace
}  // namespace norvak::corehost::analytics::tracking
