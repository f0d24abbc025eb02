#include "common/cmd/corehost/internal/analytics/internal/collectors/heartbeat/collectors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"

namespace norvak::corehost::analytics::collectors::heartbeat {
namespace {

class fixedSettings : public component::Settings<Record> {
 public:
  void EndNotify() override {}
  Record Get() override { return value; }
  Record GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<Record>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<Record>) override {}
  Record value;
};

TEST(SettingsCollector, ReportsTheSettingsUnderTheHeartbeatsNames) {
  auto view = std::make_shared<fixedSettings>();
  view->value.Cpus = 4;
  view->value.DisableUpdate = true;
  view->value.ProxyHTTPMode = "manual";
  view->value.SealcellNorvakSocketImgList = {"alpine"};
  view->value.FilesharingDirectories = {"/a", "/b"};
  view->value.RequireCorvane = true;
  view->value.DataFolder = "/";
  settingsCollector c(view);
  DailyHeartbeat hb;
  c.CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.VmCPUs, 4);
  EXPECT_FALSE(hb.AutomaticUpdates);
  EXPECT_TRUE(hb.ManualProxyConfigured);
  EXPECT_TRUE(hb.SealcellNorvakSocketImgListUsed);
  EXPECT_FALSE(hb.SealcellNorvakSocketCmdListUsed);
  EXPECT_EQ(hb.SharedFolders, 2);
  EXPECT_TRUE(hb.UsePrivilegedComponent);
  EXPECT_TRUE(hb.UsingCloudCLI);
  EXPECT_EQ(hb.LastLoginDate, "") << "never signed in";
  EXPECT_GT(hb.TotalDiskSize, 0);
}

TEST(SettingsCollector, TheLastLoginIsADateAndTimeToTheSecondInTheLocalZone) {
  platform::testing::ScopedEnv env;
  struct Case {
    std::string zone, want;
  };
  for (const Case& c : std::vector<Case>{{"UTC", "2024-01-02T03:04:05Z"}, {"Asia/Kolkata", "2024-01-02T08:34:05+05:30"},
                                         {"America/New_York", "2024-01-01T22:04:05-05:00"}}) {
    env.Set("TZ", c.zone);
    ::tzset();
    EXPECT_EQ(LocalDateTime(1704164645), c.want) << c.zone;
  }
  env.Unset("TZ");
  ::tzset();
}

TEST(HostCollectors, TheFirstLaunchIsKeptOnceFoundAndAMissingReportCacheIsMinusOne) {
  platform::testing::TempDir dir;
  const std::string id = dir.Join("userId");
  std::ofstream(id) << "id";
  gatherer g(id);
  DailyHeartbeat first;
  g.CollectHeartbeatData(base::Context::Background(), first);
  EXPECT_NE(first.FirstLaunchTime, base::Time{});
  EXPECT_GT(first.HostLogicalCPUs, 0);
  EXPECT_GT(first.HostMemoryMB, 0);
  EXPECT_EQ(first.Arch, "amd64");
  std::filesystem::remove(id);
  DailyHeartbeat second;
  g.CollectHeartbeatData(base::Context::Background(), second);
  EXPECT_EQ(second.FirstLaunchTime, first.FirstLaunchTime);

  DailyHeartbeat missing;
  bugsnagCollector([&] { return dir.Join("reports.log"); }).CollectHeartbeatData(base::Context::Background(), missing);
  EXPECT_EQ(missing.ReportCacheSize, -1);
  std::ofstream(dir.Join("reports.log")) << "12345";
  DailyHeartbeat present;
  bugsnagCollector([&] { return dir.Join("reports.log"); }).CollectHeartbeatData(base::Context::Background(), present);
  EXPECT_EQ(present.ReportCacheSize, 5);
}

}  // namespace
}  // namespace norvak::corehost::analytics::collectors::heartbeat
