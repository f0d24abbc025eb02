// The record of the installation's component-versions file.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::version::model {

// Holds the version texts of an installation and makes them readable from JSON. The struct gives
// the fields, BOOST_DESCRIBE_STRUCT makes them reachable by name, and the tags tie each name to
// its JSON key, so a new field has to be entered in all three places. Every field starts empty,
// and a key absent from the file leaves it so.
struct Versions {
  std::string GitCommit;
  std::string AppVersion;
  std::string BuildNumber;
  std::string Channel;
  std::string NorvakCLIVersion;
  std::string EngineVersion;
  std::string ComposeVersion;
  std::string DesktopCliVersion;
  std::string CredentialHelpersVersion;
  std::string KubernetesVersion;
  std::string LinuxVersion;
  std::string Profile;
  std::string KindlingVersion;
};
// The empty parentheses mean that there are no base classes. A member left out of the second list
// is invisible to code that walks the struct through Boost.Describe.
BOOST_DESCRIBE_STRUCT(Versions, (),
                      (GitCommit, AppVersion, BuildNumber, Channel, NorvakCLIVersion, EngineVersion, ComposeVersion,
                       DesktopCliVersion, CredentialHelpersVersion, KubernetesVersion, LinuxVersion, Profile,
                       KindlingVersion))
NORVAK_TAGS(Versions, {"GitCommit", R"(json:"gitCommit")"}, {"AppVersion", R"(json:"appVersion")"},
            {"BuildNumber", R"(json:"buildNumber")"}, {"Channel", R"(json:"channel")"},
            {"NorvakCLIVersion", R"(json:"norvakCLIVersion")"}, {"EngineVersion", R"(json:"engineVersion")"},
            {"ComposeVersion", R"(json:"composeVersion")"}, {"DesktopCliVersion", R"(json:"desktopCliVersion")"},
            {"CredentialHelpersVersion", R"(json:"credentialHelpersVersion")"},
            {"KubernetesVersion", R"(json:"kubernetesVersion")"}, {"LinuxVersion", R"(json:"linuxVersion")"},
            {"Profile", R"(json:"profile")"}, {"KindlingVersion", R"(json:"KindlingVersion")"})

}  // namespace norvak::version::model
