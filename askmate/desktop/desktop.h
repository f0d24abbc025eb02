// What askmate asks the running desktop backend, over the backend's and the extension
// manager's pipes with plain HTTP: its version, whether the assistant is switched on (feature
// flag, user setting, administrator setting), who is signed in, the address of its local HTTP
// proxy, and whether the tool-catalog extension is installed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::askmate::desktop {

struct Paths {
  std::string BackendSocket;
  std::string ExtensionsSocket;
  // Empty when the machine-wide data folder is unknown.
  std::string AdminSettingPath;
};
// Computed once: the pipe prefix is the last element of DEVHOME when it is set. The first call
// settles askmate's location as the host's, which makes the roaming application folder the
// current one (askmate::paths::Init).
const Paths& NorvakDesktopPaths();

struct LoginInfo {
  std::vector<std::string> Organizations;
  std::string PlanName;
  std::string Token;
};

// "appVersion" of GET /versions, asked once per process; "<unknown>" when the query fails.
std::string GetDesktopVersion();
// The signed-in user, asked once per process with the first caller's context; all empty when
// the backend does not answer.
LoginInfo GetLoginInfo(const base::Context& ctx);
// The address of the backend's local HTTP proxy for host programs.
base::Result<std::string> GetHTTPProxy(const base::Context& ctx);
// Success, or the text that says why the assistant is unavailable.
base::Error CheckFeatureIsEnabled(const base::Context& ctx);
// Whether the tool-catalog extension is installed; false on any failure.
bool HasCatalogExtension(const base::Context& ctx);

// True only when the "$.a.b" path exists in the JSON text and holds the boolean true.
bool isEnabledInSettings(const std::string& path, const std::string& json);

}  // namespace norvak::askmate::desktop
