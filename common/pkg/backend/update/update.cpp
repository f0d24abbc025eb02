#include "common/pkg/backend/update/update.h"

namespace norvak::backend::update {

std::string State::String() const {
  const std::string downloaded =
      TargetUrl + " has been downloaded to " + DownloadedFilePath + " and is ready to install";
  if (UpdateStatus == kUpToDate) return "no update found";
  if (UpdateStatus == kInstalling) return "installing " + TargetUrl;
  if (UpdateStatus == kUpdateError) return "error during update: " + ErrorMessage;
  if (UpdateStatus == kOSNotSupported) return "OS is not supported";
  if (UpdateStatus == kUpdateAvailable) return "found update: " + TargetUrl;
  if (UpdateStatus == kModuleUpdateAvailable) return "module update available";
  if (UpdateStatus == kPrepareInstallComplete || UpdateStatus == kBackgroundDownloadComplete) return downloaded;
  if (UpdateStatus == kDownloadingInBackground) return "downloading " + TargetUrl;
  if (UpdateStatus == kPrepareInstallCompleteUpdateAvailable) {
    return downloaded + ", however a more recent update is available to be downloaded";
  }
  return "unknown status";
}

}  // namespace norvak::backend::update
