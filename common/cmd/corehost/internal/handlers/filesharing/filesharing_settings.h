// The settings records of the file-sharing route handlers. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::corehost::handlers::filesharing {

// The shared host folders.
struct settings {
  std::vector<std::string> FilesharingDirectories;
};
BOOST_DESCRIBE_STRUCT(settings, (), (FilesharingDirectories))

}  // namespace norvak::corehost::handlers::filesharing
