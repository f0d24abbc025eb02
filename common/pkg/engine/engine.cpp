#include "common/pkg/engine/engine.h"

#include "platform/env.h"
#include "platform/filepath.h"

namespace norvak::engine {

std::string CliContextName(Engine e) {
  switch (e) {
    case Engine::Linux:
      // Each development home gets its own context so that trees do not share one.
      if (auto devhome = platform::LookupEnv("DEVHOME")) return "desktop-linux-" + platform::Base(*devhome);
      return "desktop-linux";
    case Engine::Windows:
      return "desktop-windows";
  }
  return "";
}

}  // namespace norvak::engine
