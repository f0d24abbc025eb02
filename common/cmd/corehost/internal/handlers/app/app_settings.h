// The settings records of the application route handlers. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::corehost::handlers::app {

// The engine daemon configurations the application routes show.
struct DaemonSettingsValues {
  backend::app::NorvakdConfiguration LinuxNorvakdConfiguration;
  backend::app::NorvakdConfiguration WindowsNorvakdConfiguration;
};
BOOST_DESCRIBE_STRUCT(DaemonSettingsValues, (), (LinuxNorvakdConfiguration, WindowsNorvakdConfiguration))

}  // namespace norvak::corehost::handlers::app
