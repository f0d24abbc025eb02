/*
 * Turns the install-settings file into one heartbeat text that names the keys it sets.
 * RegisterCollector reads the file, the collector's constructor reduces the record to that text
 * through Keys, and each heartbeat merely copies it. Failures to find, read or parse the file do
 * not stop the registration.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/installsettings/installsettings.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::analytics::collectors::installsettings {

namespace {
// Made at the first call, so it does not depend on the order in which static objects of other
// sources are set up.
const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("installsettingscollector");
  return l;
}
}  // namespace

installSettings Read(const std::string& path) {
  installSettings s;
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (!base::IsNotExist(text.error())) log().Warnf("reading install settings from %s: %v", path, text.error());
    return s;
  }
  if (auto err = base::json::Unmarshal(*text, s)) log().Warnf("reading install settings from %s: %v", path, err);
  return s;
}

std::string Keys(const installSettings& s) {
  // A plain bool counts only when true, since its false looks the same as an absent key; an
  // optional counts once it holds a value, even false. A field added to installSettings needs a
  // row here, or it is never named.
  const std::vector<std::pair<const char*, bool>> fields = {
      {"alwaysRunService", s.AlwaysRunService},
      {"noWindowsContainers", s.NoWindowsContainers},
      {"wslEngineEnabled", s.WslEngineEnabled.has_value()},
      {"useWindowsContainers", s.UseWindowsContainers.has_value()},
      {"showInstallScreen", s.ShowInstallScreen.has_value()},
      {"proxyHttpMode", s.ProxyHttpMode.has_value()},
      {"proxyEnableKerberosNtlm", s.ProxyEnableKerberosNtlm.has_value()},
      {"overrideProxyHttp", s.OverrideProxyHttp.has_value()},
      {"overrideProxyHttps", s.OverrideProxyHttps.has_value()},
      {"overrideProxyExclude", s.OverrideProxyExclude.has_value()},
      {"wslDefaultDataRoot", s.WslDefaultDataRoot.has_value()},
      {"hyperVDefaultDataRoot", s.HyperVDefaultDataRoot.has_value()},
      {"windowsContainersDefaultDataRoot", s.WindowsContainersDefaultDataRoot.has_value()},
  };
  std::vector<std::string> keys;
  for (const auto& [key, set] : fields) {
    if (set) keys.emplace_back(key);
  }
  // The table is not in alphabetical order, so the keys are sorted here.
  std::sort(keys.begin(), keys.end());
  return base::Join(keys, ",");
}

void collector::CollectHeartbeatData(const base::Context&, data::DailyHeartbeat& hb) { hb.InstallSettings = keys_; }

void RegisterCollector(corehost::analytics::heartbeat::Heartbeat& hb) {
  installSettings s;
  // Without a path the record stays empty, and the collector is still registered and reports no
  // keys.
  if (auto path = paths::ProgramData("NorvakDesktop", "install-settings.json"); path.ok()) s = Read(*path);
  hb.RegisterCollector("installsettings", std::make_shared<collector>(std::move(s)));
}

}  // namespace norvak::corehost::analytics::collectors::installsettings
