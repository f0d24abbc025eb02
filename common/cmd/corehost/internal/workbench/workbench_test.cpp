#include "common/cmd/corehost/internal/workbench/workbench.h"

#include <gtest/gtest.h>

#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::workbench {
namespace {

ProcessSource listing(std::vector<std::string> names) {
  return [names]() -> base::Result<std::vector<system::HostProcess>> {
    std::vector<system::HostProcess> out;
    uint32_t pid = 100;
    for (const auto& n : names) out.push_back({.Pid = pid++, .Name = n});
    return out;
  };
}

ProcessSource failing() {
  return []() -> base::Result<std::vector<system::HostProcess>> { return base::Error::New("listing refused"); };
}

TEST(Workbench, FindsTheProgramInTheProcessList) {
  struct Case {
    std::string name;
    ProcessSource source;
    bool running;
    bool warned;
    bool heartbeatSet;  // whether the collector changes the field it is given
  } cases[] = {
      {"program running", listing({"explorer.exe", "NVIDIA AI Workbench.exe"}), true, false, true},
      {"program absent", listing({"explorer.exe", "nvidia-smi.exe", "AI Workbench"}), false, false, true},
      {"no list to read", failing(), false, true, false},
  };
  auto& captured = logger::testing::CapturedLog::Get();
  for (const auto& c : cases) {
    (void)captured.Take();
    EXPECT_EQ(IsInstallerRunning(c.source), c.running) << c.name;
    auto warnings = captured.Take(logger::Level::Warn);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0], "checking if process is running: listing refused") << c.name;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
    // A field already set survives a failed listing; otherwise it holds the finding.
    analytics::heartbeat::DailyHeartbeat hb;
    hb.AIWorkbenchRunning = !c.running;
    heartbeatCollector(c.source).CollectHeartbeatData(base::Context::Background(), hb);
    EXPECT_EQ(hb.AIWorkbenchRunning, c.heartbeatSet ? c.running : !c.running) << c.name;
  }
}

TEST(Workbench, ReadsThisHostsProcessList) {
  auto& captured = logger::testing::CapturedLog::Get();
  (void)captured.Take();
  EXPECT_FALSE(IsInstallerRunning());
  EXPECT_TRUE(captured.Take(logger::Level::Warn).empty());
}

}  // namespace
}  // namespace norvak::corehost::workbench
