// Request bodies of the engine routes.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::engine {

// Every member may be absent in JSON.
struct RestartInfo {
  bool OpenContainerView{};
  bool operator==(const engine::RestartInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(RestartInfo, (), (OpenContainerView))
NORVAK_TAGS(RestartInfo, {"OpenContainerView", R"(json:"openContainerView")"})

// "windows" selects Windows containers; any other mode the Linux engine.
struct Switch {
  std::string Mode{};
  bool operator==(const engine::Switch&) const = default;
};
BOOST_DESCRIBE_STRUCT(Switch, (), (Mode))
NORVAK_TAGS(Switch, {"Mode", R"(json:"mode")"})

// Which engines lose their data.
struct Cleanup {
  bool Hyperv{};
  bool WindowsContainers{};
  bool Wsl2{};
  bool operator==(const engine::Cleanup&) const = default;
};
BOOST_DESCRIBE_STRUCT(Cleanup, (), (Hyperv, WindowsContainers, Wsl2))
NORVAK_TAGS(Cleanup, {"Hyperv", R"(json:"hyperv")"}, {"WindowsContainers", R"(json:"windowsContainers")"}, {"Wsl2", R"(json:"wsl2")"})

}  // namespace norvak::backend::engine

NORVAK_JSON_EXTERN(norvak::backend::engine::RestartInfo);
NORVAK_JSON_EXTERN(norvak::backend::engine::Switch);
NORVAK_JSON_EXTERN(norvak::backend::engine::Cleanup);
