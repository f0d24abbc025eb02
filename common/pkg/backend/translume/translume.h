// The Compose-to-Kubernetes conversion.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::translume {

struct Project {
  std::string EnvFile{};
  std::vector<std::string> Files{};
  std::string ProjectName{};
  std::string ProjectDirectory{};
  std::string WslDistro{};
  bool operator==(const translume::Project&) const = default;
};
BOOST_DESCRIBE_STRUCT(Project, (), (EnvFile, Files, ProjectName, ProjectDirectory, WslDistro))
NORVAK_TAGS(Project, {"EnvFile", R"(json:"envFile,omitempty")"}, {"Files", R"(json:"files,omitempty")"}, {"ProjectName", R"(json:"projectName")"}, {"ProjectDirectory", R"(json:"projectDirectory")"}, {"WslDistro", R"(json:"wslDistro,omitempty")"})

struct Config {
  bool Active{};
  bool Enabled{};
  bool operator==(const translume::Config&) const = default;
};
BOOST_DESCRIBE_STRUCT(Config, (), (Active, Enabled))
NORVAK_TAGS(Config, {"Active", R"(json:"active,omitempty")"}, {"Enabled", R"(json:"enabled,omitempty")"})

}  // namespace norvak::backend::translume

NORVAK_JSON_EXTERN(norvak::backend::translume::Project);
NORVAK_JSON_EXTERN(norvak::backend::translume::Config);
