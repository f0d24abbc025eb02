// The settings records of the engine route handlers. Each field reads the setting whose key is its
// name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include "base/describe.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::corehost::handlers::engine {

// The engine daemon configurations the routes read and write.
struct settings {
  backend::app::NorvakdConfiguration LinuxNorvakdConfiguration;
  backend::app::NorvakdConfiguration WindowsNorvakdConfiguration;
};
BOOST_DESCRIBE_STRUCT(settings, (), (LinuxNorvakdConfiguration, WindowsNorvakdConfiguration))

}  // namespace norvak::corehost::handlers::engine
