/*
 * Answers lookups from a small map that New fills once from the current user's home folder, so
 * later changes to the process environment have no effect.
 */
#include "common/pkg/sysenv/sysenv.h"

#include "base/strings.h"
#include "common/pkg/paths/filepath.h"
#include "platform/env.h"

namespace norvak::sysenv {

base::Error SysEnv::LoadCurrentSystemEnvs() { return {}; }

std::pair<std::string, bool> SysEnv::Lookup(std::string_view name) const {
  // Only the requested name is upper-cased, so the map's keys must already be upper case.
  auto it = envPaths.find(base::ToUpper(name));
  if (it == envPaths.end()) return {"", false};
  return {it->second, true};
}

std::string SysEnv::SystemDefaultShell() const { return "cmd"; }

std::shared_ptr<SystemEnvs> New() {
  std::string home = platform::CurrentUserHome().value_or("");
  std::string temp = paths::Join(home, "AppData", "Local", "Temp");
  return std::make_shared<SysEnv>(std::map<std::string, std::string>{{"HOME", home}, {"TMP", temp}, {"TEMP", temp}});
}

}  // namespace norvak::sysenv
