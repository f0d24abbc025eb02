// The container engines that the desktop runs.
#pragma once

#include <string>

namespace norvak::engine {

enum class Engine : int { Linux = 0, Windows = 1 };

// The engine command line's context name for the engine: "desktop-linux" (with DEVHOME
// set, even empty, "desktop-linux-" and DEVHOME's base name), "desktop-windows", or ""
// for any other value.
std::string CliContextName(Engine e);

}  // namespace norvak::engine
