// The settings records of the command-line configuration. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <optional>
#include <string>

#include "base/describe.h"

namespace norvak::corehost::cmdlineconfiguration {

// How the command-line tools are installed and behave.
struct Settings {
  std::string NorvakBinInstallPath;
  bool EnableDefaultNorvakSocket = false;
  bool EnableIntegrityCheck = false;
  bool RequireCorvane = false;
  bool EnableCliHints = false;
  bool EnableComposeV1Alias = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (NorvakBinInstallPath, EnableDefaultNorvakSocket, EnableIntegrityCheck, RequireCorvane,
                       EnableCliHints, EnableComposeV1Alias))

// Settings plus the conversion switch, which may be unset.
struct settings : Settings {
  std::optional<bool> TranslumeEnabled;
};
BOOST_DESCRIBE_STRUCT(settings, (Settings), (TranslumeEnabled))

}  // namespace norvak::corehost::cmdlineconfiguration
