/*
 * Checks the feature event stream end to end over an IPC pipe: a new subscriber reads one event
 * with the whole list, then a toggle brings an event holding just the toggled feature.
 */
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "platform/env_testing.h"

namespace norvak::corehost::features {
namespace {

class StreamTest : public ipc::testing::IPCTest {};

TEST_F(StreamTest, ASubscriberGetsTheWholeListThenOnlyWhatChanged) {
  platform::testing::TempDir dir;
  Manager m(dir.Join("features-overrides.json"), [] { return false; });
  ipc::Server* server = MakeServer("features", "test");
  server->GET("/features/events", [&m](ipc::Session& s) { return m.StreamFeatures(s); });
  ServePipe(*server, "features-events");
  ipc::testing::StreamingCurl curl(SocketPath("features-events"), "/features/events");

  std::string first = curl.Line();
  ASSERT_TRUE(first.starts_with("data: ")) << first;
  // Skips the six characters of "data: " to reach the JSON. The count is the size of the built-in
  // table and must follow it.
  EXPECT_EQ(base::json::Any::parse(first.substr(6)).size(), 61u);
  // The blank line ends the event and must be read before the next one.
  EXPECT_EQ(curl.Line(), "\n");

  ASSERT_FALSE(m.ToggleFeature(base::Context(), "IdleBalloon", true, ""));
  std::string next = curl.Line();
  ASSERT_TRUE(next.starts_with("data: ")) << next;
  auto changed = base::json::Any::parse(next.substr(6));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed["IdleBalloon"]["enabled"], true);
  EXPECT_EQ(changed["IdleBalloon"]["valueSource"], "override");
}

}  // namespace
}  // namespace norvak::corehost::features
