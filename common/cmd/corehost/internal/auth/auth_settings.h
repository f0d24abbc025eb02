// The settings records of sign-in. Each field reads the setting whose key is its name, letter case
// aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::auth {

// The sign-in state and the organisation policy it is checked against.
struct Settings {
  bool ContainerIsolation = false;
  bool IsSealcellSupportedOnHost = false;
  bool WslEngineEnabled = false;
  bool Logged = false;
  bool MustLogIn = false;
  std::string AccessToken;
  std::vector<std::string> Organisations;
  bool HasAdminOptions = false;
  std::string NorvakDesktopServerURL;
  std::string UserEmail;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (ContainerIsolation, IsSealcellSupportedOnHost, WslEngineEnabled, Logged, MustLogIn,
                       AccessToken, Organisations, HasAdminOptions, NorvakDesktopServerURL, UserEmail))

}  // namespace norvak::corehost::auth
