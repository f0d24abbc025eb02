// The organisations allowed to sign in on this machine: read from the machine policy in the
// registry, else from registry.json in the machine-wide folder; whether sign-in is restricted;
// whether a signed-in user satisfies the restriction; which source gave the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/registry.h"

namespace norvak::accessmanagement {

// The machine policy key and its multi-string value.
inline constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Norvak\\Norvak Desktop";
inline constexpr std::string_view kPolicyValue = "allowedOrgs";

struct Restriction {
  bool Restricted = false;
  std::vector<std::string> AllowedOrgs;
  base::Error Error;
};

// The sign-in component's restriction checker.
class AccessManager {
 public:
  Restriction CheckRestriction(const base::Context& ctx, const std::string& registry_json_path, bool is_logged_in,
                               const std::vector<std::string>& user_orgs) const;
};

// The allowed organisations: the machine policy's list, else the file's list or the file's error.
base::Result<std::vector<std::string>> GetAllowedOrgs(const std::string& registry_json_path);
bool IsRestrictionEnabled(const std::string& registry_json_path);
// "", "windows_registry" or "registry_json".
std::string GetLastUsedRestrictionMethod();

// The policy list under root and key_path: empty without error when the key or the value is
// missing.
base::Result<std::vector<std::string>> readAllowedOrgFromRegistry(platform::RegistryRoot root,
                                                                  std::string_view key_path);
base::Result<std::vector<std::string>> readAllowedOrgsFromOsSettings();
base::Result<std::vector<std::string>> readAllowedOrgsFromRegistryFile(const std::string& path);

}  // namespace norvak::accessmanagement
