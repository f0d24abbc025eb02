// The product update checker's state as the backend API returns it, and the records of an
// update check.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::update {

using Status = std::string;

inline constexpr std::string_view kUpToDate = "upToDate";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kUpdateError = "updateError";
inline constexpr std::string_view kOSNotSupported = "osNotSupported";
inline constexpr std::string_view kUpdateAvailable = "updateAvailable";
inline constexpr std::string_view kModuleUpdateAvailable = "moduleUpdateAvailable";
inline constexpr std::string_view kPrepareInstallComplete = "prepareInstallComplete";
inline constexpr std::string_view kDownloadingInBackground = "downloadingInBackground";
inline constexpr std::string_view kBackgroundDownloadComplete = "backgroundDownloadComplete";
inline constexpr std::string_view kPrepareInstallCompleteUpdateAvailable = "prepareInstallCompleteUpdateAvailable";

struct ModuleDetails {
  std::string CurrentVersion;
  std::string Label;
  std::string Name;
  std::string TargetVersion;
  bool operator==(const ModuleDetails&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModuleDetails, (), (CurrentVersion, Label, Name, TargetVersion))
NORVAK_TAGS(ModuleDetails, {"CurrentVersion", R"(json:"currentVersion")"}, {"Label", R"(json:"label")"},
            {"Name", R"(json:"name")"}, {"TargetVersion", R"(json:"targetVersion")"})

struct State {
  std::string AppcastUrl;
  std::string CurrentBuild;
  std::string CurrentVersion;
  std::string DownloadedFilePath;
  std::string ErrorMessage;
  std::string FallbackUrl;
  std::string Highlights;
  bool InAppUpdateDisabled = false;
  std::vector<update::ModuleDetails> ModuleDetails;
  double Progress = 0;
  std::string TargetBuild;
  std::string TargetLength;
  std::string TargetUrl;
  std::string TargetVersion;
  Status UpdateStatus;

  // A one-line description by status.
  std::string String() const;
  bool operator==(const State&) const = default;
};
BOOST_DESCRIBE_STRUCT(State, (),
                      (AppcastUrl, CurrentBuild, CurrentVersion, DownloadedFilePath, ErrorMessage, FallbackUrl,
                       Highlights, InAppUpdateDisabled, ModuleDetails, Progress, TargetBuild, TargetLength,
                       TargetUrl, TargetVersion, UpdateStatus))
NORVAK_TAGS(State, {"AppcastUrl", R"(json:"appcastUrl,omitempty")"}, {"CurrentBuild", R"(json:"currentBuild")"},
            {"CurrentVersion", R"(json:"currentVersion")"},
            {"DownloadedFilePath", R"(json:"downloadedFilePath,omitempty")"},
            {"ErrorMessage", R"(json:"errorMessage,omitempty")"}, {"FallbackUrl", R"(json:"fallbackUrl,omitempty")"},
            {"Highlights", R"(json:"highlights,omitempty")"},
            {"InAppUpdateDisabled", R"(json:"inAppUpdateDisabled,omitempty")"},
            {"ModuleDetails", R"(json:"moduleDetails,omitempty")"}, {"Progress", R"(json:"progress,omitempty")"},
            {"TargetBuild", R"(json:"targetBuild,omitempty")"}, {"TargetLength", R"(json:"targetLength,omitempty")"},
            {"TargetUrl", R"(json:"targetUrl,omitempty")"}, {"TargetVersion", R"(json:"targetVersion,omitempty")"},
            {"UpdateStatus", R"(json:"updateStatus")"})

// The body of an update check.
struct Options {
  std::string AppcastUrl;
  bool SkipCheck = false;
  bool operator==(const Options&) const = default;
};
BOOST_DESCRIBE_STRUCT(Options, (), (AppcastUrl, SkipCheck))
NORVAK_TAGS(Options, {"AppcastUrl", R"(json:"appcastUrl,omitempty")"}, {"SkipCheck", R"(json:"skipCheck,omitempty")"})

struct Highlights {
  std::string Highlights;
  bool operator==(const update::Highlights&) const = default;
};
BOOST_DESCRIBE_STRUCT(Highlights, (), (Highlights))
NORVAK_TAGS(Highlights, {"Highlights", R"(json:"highlights")"})

}  // namespace norvak::backend::update

NORVAK_JSON_EXTERN(norvak::backend::update::ModuleDetails);
NORVAK_JSON_EXTERN(norvak::backend::update::State);
NORVAK_JSON_EXTERN(norvak::backend::update::Options);
NORVAK_JSON_EXTERN(norvak::backend::update::Highlights);
