// The settings records of the installation-flow route handlers. Each field reads the setting whose key
// is its name, letter case aside; the framework checks this against the schema when a view or updater
// is made.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::corehost::handlers::install {

// The choices the installation flow records.
struct settings {
  bool DisplayedOnboarding = false;
  std::string NorvakBinInstallPath;
  bool EnableDefaultNorvakSocket = false;
  bool EnableIntegrityCheck = false;
  bool RequireCorvane = false;
  bool ShowInstallScreen = false;
  std::string WslInstallMode;
};
BOOST_DESCRIBE_STRUCT(settings, (),
                      (DisplayedOnboarding, NorvakBinInstallPath, EnableDefaultNorvakSocket,
                       EnableIntegrityCheck, RequireCorvane, ShowInstallScreen, WslInstallMode))

}  // namespace norvak::corehost::handlers::install
