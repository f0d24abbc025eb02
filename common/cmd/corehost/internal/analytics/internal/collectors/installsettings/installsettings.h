// Which keys the install-settings file sets, read once per process: the heartbeat says how the
// product was installed without sending any of the values.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/describe.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"

namespace norvak::corehost::analytics::collectors::installsettings {

// An optional field may be absent from the file, which is not the same as false or empty.
struct installSettings {
  bool AlwaysRunService = false;
  bool NoWindowsContainers = false;
  std::optional<bool> WslEngineEnabled;
  std::optional<bool> UseWindowsContainers;
  std::optional<bool> ShowInstallScreen;
  std::optional<std::string> ProxyHttpMode;
  std::optional<bool> ProxyEnableKerberosNtlm;
  std::optional<std::string> OverrideProxyHttp;
  std::optional<std::string> OverrideProxyHttps;
  std::optional<std::string> OverrideProxyExclude;
  std::optional<std::string> WslDefaultDataRoot;
  std::optional<std::string> HyperVDefaultDataRoot;
  std::optional<std::string> WindowsContainersDefaultDataRoot;
};
BOOST_DESCRIBE_STRUCT(installSettings, (),
                      (AlwaysRunService, NoWindowsContainers, WslEngineEnabled, UseWindowsContainers,
                       ShowInstallScreen, ProxyHttpMode, ProxyEnableKerberosNtlm, OverrideProxyHttp,
                       OverrideProxyHttps, OverrideProxyExclude, WslDefaultDataRoot, HyperVDefaultDataRoot,
                       WindowsContainersDefaultDataRoot))
NORVAK_TAGS(installSettings,
            {"AlwaysRunService", R"(json:"alwaysRunService")"}, {"NoWindowsContainers", R"(json:"noWindowsContainers")"},
            {"WslEngineEnabled", R"(json:"wslEngineEnabled")"}, {"UseWindowsContainers", R"(json:"useWindowsContainers")"},
            {"ShowInstallScreen", R"(json:"showInstallScreen")"}, {"ProxyHttpMode", R"(json:"proxyHttpMode")"},
            {"ProxyEnableKerberosNtlm", R"(json:"proxyEnableKerberosNtlm")"},
            {"OverrideProxyHttp", R"(json:"overrideProxyHttp")"}, {"OverrideProxyHttps", R"(json:"overrideProxyHttps")"},
            {"OverrideProxyExclude", R"(json:"overrideProxyExclude")"},
            {"WslDefaultDataRoot", R"(json:"wslDefaultDataRoot")"},
            {"HyperVDefaultDataRoot", R"(json:"hyperVDefaultDataRoot")"},
            {"WindowsContainersDefaultDataRoot", R"(json:"windowsContainersDefaultDataRoot")"})

// The file's record; a file that is missing gives an empty record, any other failure also logs
// a warning and keeps what was read.
installSettings Read(const std::string& path);
// The JSON keys of the fields that hold a value, sorted and joined with ",".
std::string Keys(const installSettings& s);

class collector : public corehost::analytics::heartbeat::Collector {
 public:
  explicit collector(installSettings settings) : keys_(Keys(settings)) {}
  void CollectHeartbeatData(const base::Context& ctx, data::DailyHeartbeat& hb) override;

 private:
  std::string keys_;
};

// Reads the file under the machine-wide data folder and registers "installsettings".
void RegisterCollector(corehost::analytics::heartbeat::Heartbeat& hb);

}  // namespace norvak::corehost::analytics::collectors::installsettings
