// The editor and the host as the backend API reports them.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::system {

// "vscode", "intellij" or "goland".
struct Editor {
  std::string Id{};
  std::string Name{};
  bool operator==(const system::Editor&) const = default;
};
BOOST_DESCRIBE_STRUCT(Editor, (), (Id, Name))
NORVAK_TAGS(Editor, {"Id", R"(json:"id")"}, {"Name", R"(json:"name")"})

// `Os` is always "windows".
struct HostInfo {
  std::string Os{};
  std::string OsMajorVersion{};
  bool operator==(const system::HostInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(HostInfo, (), (Os, OsMajorVersion))
NORVAK_TAGS(HostInfo, {"Os", R"(json:"os")"}, {"OsMajorVersion", R"(json:"osMajorVersion")"})

}  // namespace norvak::backend::system

NORVAK_JSON_EXTERN(norvak::backend::system::Editor);
NORVAK_JSON_EXTERN(norvak::backend::system::HostInfo);
