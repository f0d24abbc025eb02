// The versions of the product's components.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::versions {

struct Versions {
  std::string AppVersion{};
  std::string BuildNumber{};
  std::string Channel{};
  std::string ComposeVersion{};
  std::string CredentialHelpersVersion{};
  std::string DesktopCliVersion{};
  std::string EngineVersion{};
  std::string GitCommit{};
  std::string KubernetesVersion{};
  std::string LinuxVersion{};
  std::string Profile{};
  std::string WslBootstrapVersion{};
  bool operator==(const versions::Versions&) const = default;
};
BOOST_DESCRIBE_STRUCT(Versions, (), (AppVersion, BuildNumber, Channel, ComposeVersion, CredentialHelpersVersion, DesktopCliVersion, EngineVersion, GitCommit, KubernetesVersion, LinuxVersion, Profile, WslBootstrapVersion))
NORVAK_TAGS(Versions, {"AppVersion", R"(json:"appVersion")"}, {"BuildNumber", R"(json:"buildNumber")"}, {"Channel", R"(json:"channel")"}, {"ComposeVersion", R"(json:"composeVersion")"}, {"CredentialHelpersVersion", R"(json:"credentialHelpersVersion")"}, {"DesktopCliVersion", R"(json:"desktopCliVersion,omitempty")"}, {"EngineVersion", R"(json:"engineVersion")"}, {"GitCommit", R"(json:"gitCommit")"}, {"KubernetesVersion", R"(json:"kubernetesVersion")"}, {"LinuxVersion", R"(json:"linuxVersion,omitempty")"}, {"Profile", R"(json:"profile")"}, {"WslBootstrapVersion", R"(json:"wslBootstrapVersion,omitempty")"})

}  // namespace norvak::backend::versions

NORVAK_JSON_EXTERN(norvak::backend::versions::Versions);
