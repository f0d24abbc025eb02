/*
 * Follows an install-settings file from disk through Read and the collector into the heartbeat's
 * InstallSettings text. A table of file contents covers which keys are named and when a warning is
 * logged, and a second test shows that a change after construction has no effect.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/installsettings/installsettings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::analytics::collectors::installsettings {
namespace {

TEST(InstallSettingsCollector, NamesTheKeysTheFileSetsSortedWithoutTheirValues) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // absent: no file
    std::string keys;
    // Whether Read has to log a warning; a missing file must not cause one.
    bool warns;
  };
  // For an optional field, empty text counts as set and null as absent, so the third file case
  // names overrideProxyHttp but not overrideProxyHttps. An unknown key is passed over without a
  // warning, while "{" gives no keys and one warning.
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, "", false},
           {"present false counts for optional fields", R"({"wslEngineEnabled":false,"proxyHttpMode":"system"})",
            "proxyHttpMode,wslEngineEnabled", false},
           {"plain false does not count", R"({"alwaysRunService":false,"noWindowsContainers":true})",
            "noWindowsContainers", false},
           {"empty text and null", R"({"overrideProxyHttp":"","overrideProxyHttps":null,"showInstallScreen":true})",
            "overrideProxyHttp,showInstallScreen", false},
           {"every key",
            R"({"alwaysRunService":true,"noWindowsContainers":true,"wslEngineEnabled":true,"useWindowsContainers":false,)"
            R"("showInstallScreen":false,"proxyHttpMode":"manual","proxyEnableKerberosNtlm":false,"overrideProxyHttp":"h",)"
            R"("overrideProxyHttps":"s","overrideProxyExclude":"e","wslDefaultDataRoot":"w","hyperVDefaultDataRoot":"v",)"
            R"("windowsContainersDefaultDataRoot":"c","unknown":1})",
            "alwaysRunService,hyperVDefaultDataRoot,noWindowsContainers,overrideProxyExclude,overrideProxyHttp,"
            "overrideProxyHttps,proxyEnableKerberosNtlm,proxyHttpMode,showInstallScreen,useWindowsContainers,"
            "windowsContainersDefaultDataRoot,wslDefaultDataRoot,wslEngineEnabled",
            false},
           {"not JSON", "{", "", true},
       }) {
    platform::testing::TempDir dir;
    const std::string path = dir.Join("install-settings.json");
    if (c.file) std::ofstream(path) << *c.file;
    // Drops what earlier cases logged, so the count below starts from nothing.
    logger::testing::CapturedLog::Get().Take();
    data::DailyHeartbeat hb;
    collector(Read(path)).CollectHeartbeatData(base::Context::Background(), hb);
    EXPECT_EQ(hb.InstallSettings, c.keys) << c.name;
    // The path is part of the text looked for, so only warnings about this case's file are
    // counted.
    auto warnings = logger::testing::CapturedLog::Get().Matching("reading install settings from " + path + ": ");
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.name;
  }
}

// The file is read when the collector is made: later changes reach no heartbeat of this process.
TEST(InstallSettingsCollector, TheFileIsReadOnce) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("install-settings.json");
  // The unnamed stream closes at the end of the statement, so the text is on disk before Read
  // opens the file.
  std::ofstream(path) << R"({"proxyHttpMode":"system"})";
  collector c(Read(path));
  // Opening the file again truncates it, so the first key is gone from disk; a second read would
  // give "wslEngineEnabled".
  std::ofstream(path) << R"({"wslEngineEnabled":true})";
  data::DailyHeartbeat hb;
  c.CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.InstallSettings, "proxyHttpMode");
}

}  // namespace
}  // namespace norvak::corehost::analytics::collectors::installsettings
