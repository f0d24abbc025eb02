// Compose projects and bulk actions on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::compose {

// Directory and name carry no omitempty, so a default-made project is still written with both
// keys: {"projectDirectory":"","projectName":""}. The other members vanish when empty.
struct Project {
  std::string EnvFile{};
  // Equality compares the files in order, so the same files listed in another order make a
  // different project.
  std::vector<std::string> Files{};
  std::string ProjectDirectory{};
  std::string ProjectName{};
  std::string WslDistro{};
  bool operator==(const compose::Project&) const = default;
};
BOOST_DESCRIBE_STRUCT(Project, (), (EnvFile, Files, ProjectDirectory, ProjectName, WslDistro))
NORVAK_TAGS(Project, {"EnvFile", R"(json:"envFile,omitempty")"}, {"Files", R"(json:"files,omitempty")"}, {"ProjectDirectory", R"(json:"projectDirectory")"}, {"ProjectName", R"(json:"projectName")"}, {"WslDistro", R"(json:"wslDistro,omitempty")"})

// One project whose action failed.
struct Result {
  // A code of 0 is left out of the JSON, while id and message are written even when empty.
  int64_t Code{};
  std::string Id{};
  std::string Message{};
  bool operator==(const compose::Result&) const = default;
};
BOOST_DESCRIBE_STRUCT(Result, (), (Code, Id, Message))
NORVAK_TAGS(Result, {"Code", R"(json:"code,omitempty")"}, {"Id", R"(json:"id")"}, {"Message", R"(json:"message")"})

}  // namespace norvak::backend::compose

NORVAK_JSON_EXTERN(norvak::backend::compose::Project);
NORVAK_JSON_EXTERN(norvak::backend::compose::Result);
