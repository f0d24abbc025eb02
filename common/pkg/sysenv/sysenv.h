// A fixed view of the Windows environment variables that settings and shell completion
// read, independent of the process environment.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvak::sysenv {

class SystemEnvs {
 public:
  virtual ~SystemEnvs() = default;
  // Nothing to load: the view is fixed when it is made. Never fails.
  virtual base::Error LoadCurrentSystemEnvs() = 0;
  // The value of the variable, matched without regard to case; {"", false} when unknown.
  virtual std::pair<std::string, bool> Lookup(std::string_view name) const = 0;
  // "cmd".
  virtual std::string SystemDefaultShell() const = 0;
};

class SysEnv : public SystemEnvs {
 public:
  explicit SysEnv(std::map<std::string, std::string> env_paths) : envPaths(std::move(env_paths)) {}
  base::Error LoadCurrentSystemEnvs() override;
  std::pair<std::string, bool> Lookup(std::string_view name) const override;
  std::string SystemDefaultShell() const override;

 private:
  std::map<std::string, std::string> envPaths;  // upper-case name -> value
};

// HOME = the current user's home folder ("" when the account cannot be looked up);
// TMP and TEMP = that folder joined with "AppData", "Local" and "Temp".
std::shared_ptr<SystemEnvs> New();

}  // namespace norvak::sysenv
