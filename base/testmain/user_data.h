// Test and fuzz programs never write into the user's own data folder: whatever they would
// keep there (the log files of every component above all) goes to a folder beside the
// program's working directory instead, unless the caller chose a data folder itself.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace norvak::testmain {

inline void KeepUserDataOut() {
  const char* set = ::getenv("XDG_DATA_HOME");
  if (set != nullptr && *set != '\0') return;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return;
  std::string dir = std::string(cwd) + "/test-data";
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
}

}  // namespace norvak::testmain
