// Folders that containers keep from being deleted.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::locks {

struct DirectoryLock {
  std::string ContainerId{};
  std::string Path{};
  // Equality compares both fields as exact text, so two containers that name the same path give
  // two different locks, and paths that differ only in case are unequal.
  bool operator==(const locks::DirectoryLock&) const = default;
};
BOOST_DESCRIBE_STRUCT(DirectoryLock, (), (ContainerId, Path))
NORVAK_TAGS(DirectoryLock, {"ContainerId", R"(json:"containerId")"}, {"Path", R"(json:"path")"})

}  // namespace norvak::backend::locks

NORVAK_JSON_EXTERN(norvak::backend::locks::DirectoryLock);
