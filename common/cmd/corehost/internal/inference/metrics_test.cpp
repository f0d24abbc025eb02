/*
 * Checks how Metrics counts requests and pulls and reports them into a daily heartbeat, first with
 * no counts and then with a mix of host and VM requests.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "common/cmd/corehost/internal/inference/manager.h"

namespace norvak::corehost::inference {
namespace {

TEST(InferenceMetrics, ReportEveryEngineWithItsMostRequestedModelFirst) {
  Metrics m({"models", "llama.cpp", "vllm"});
  analytics::data::DailyHeartbeat empty;
  m.CollectHeartbeatData(base::Context::Background(), empty);
  ASSERT_EQ(empty.Inference.size(), 3u);
  for (const auto& [engine, metrics] : empty.Inference) {
    EXPECT_TRUE(metrics.Models.empty() && metrics.UserAgents.empty()) << engine;
  }
  for (const auto& [model, times] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 5}, {"c", 3}}) {
    for (int i = 0; i < times; ++i) m.Request("llama.cpp", model, "curl/8", false);
  }
  m.Request("llama.cpp", "a", "curl/8", true);
  m.Pull("a");
  // The second round expects the same numbers, so collecting must not reset the counts.
  for (int round = 0; round < 2; ++round) {
    analytics::data::DailyHeartbeat h;
    m.CollectHeartbeatData(base::Context::Background(), h);
    const auto& models = h.Inference["llama.cpp"].Models;
    ASSERT_EQ(models.size(), 3u);
    // Host and VM requests count together for the order: b has 5, c has 3, a has 1 + 1 = 2.
    EXPECT_EQ(models[0].Name + models[1].Name + models[2].Name, "bca");
    EXPECT_EQ(models[2].FromHost + 10 * models[2].FromVM, 11u);
    EXPECT_EQ(base::json::Marshal(h.Inference["models"]).value(),
              R"({"Models":[{"Name":"a","Pulls":1}],"UserAgents":[]})");
    // The 9 is 1 + 5 + 3, the host requests summed over the three models.
    EXPECT_EQ(base::json::Marshal(h.Inference["llama.cpp"].UserAgents).value(),
              R"([{"UserAgent":"curl/8","FromHost":9,"FromVM":1}])");
  }
}

}  // namespace
}  // namespace norvak::corehost::inference
