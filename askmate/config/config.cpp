#include "askmate/config/config.h"

namespace norvak::askmate::config {

bool Config::GetFeature(const std::string& name) const {
  if (name == "norvak") return true;
  for (const auto& f : Features) {
    if (f.Name == name) return f.Enabled;
  }
  return false;
}

}  // namespace norvak::askmate::config
