#include "common/pkg/backend/update/update.h"

#include <gtest/gtest.h>

namespace norvak::backend::update {
namespace {

TEST(State, DescribesItselfByStatus) {
  State s;
  s.TargetUrl = "https://u/x.exe";
  s.DownloadedFilePath = "/tmp/x.exe";
  s.ErrorMessage = "M";
  const std::string ready = "https://u/x.exe has been downloaded to /tmp/x.exe and is ready to install";
  const std::pair<std::string_view, std::string> cases[] = {
      {kUpToDate, "no update found"},
      {kInstalling, "installing https://u/x.exe"},
      {kUpdateError, "error during update: M"},
      {kOSNotSupported, "OS is not supported"},
      {kUpdateAvailable, "found update: https://u/x.exe"},
      {kModuleUpdateAvailable, "module update available"},
      {kPrepareInstallComplete, ready},
      {kDownloadingInBackground, "downloading https://u/x.exe"},
      {kBackgroundDownloadComplete, ready},
      {kPrepareInstallCompleteUpdateAvailable,
       ready + ", however a more recent update is available to be downloaded"},
      {"", "unknown status"},
  };
  for (const auto& [status, want] : cases) {
    s.UpdateStatus = status;
    EXPECT_EQ(s.String(), want) << status;
  }
}

TEST(State, WritesStatusAlwaysAndOmitsEmptyFields) {
  State s;
  s.CurrentVersion = "4.0";
  EXPECT_EQ(*base::json::Marshal(s), R"({"currentBuild":"","currentVersion":"4.0","updateStatus":""})");
  EXPECT_EQ(*base::json::Marshal(Options{}), "{}");
}

}  // namespace
}  // namespace norvak::backend::update
