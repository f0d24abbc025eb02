#include "common/cmd/shellgate/analytics/analytics.h"

#include <gtest/gtest.h>

namespace norvak::shellgate::analytics {
namespace {

TEST(ShellgateAnalytics, UsageNamesComeFromTheArgumentWithoutItsDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Usage", "usage"},
      {"-Shutdown", "shutdown"},
      {"--Shutdown", "shutdown"},
      {"---SharedDrives", "shared_drives"},
      {"-SwitchDaemon", "switch_daemon"},
      {"-SwitchLinuxEngine", "switch_linux_engine"},
      {"-SwitchWindowsEngine=true", "unknown"},
      {"-SwitchWindowsEngine", "switch_windows_engine"},
      {"-shutdown", "unknown"},
      {"-Verbose", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(flagToUsage(arg), want) << arg;
}

}  // namespace
}  // namespace norvak::shellgate::analytics
