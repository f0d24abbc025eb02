#include "common/pkg/accessmanagement/accessmanagement.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/format.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"

namespace norvak::accessmanagement {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("accessmanagement");
  return log;
}

// The last used method, stored and loaded atomically.
std::atomic<std::shared_ptr<const std::string>>& LastMethod() {
  static std::atomic<std::shared_ptr<const std::string>> method{std::make_shared<const std::string>()};
  return method;
}
void SetLastMethod(std::string method) { LastMethod().store(std::make_shared<const std::string>(std::move(method))); }

bool IsEmptyList(const std::vector<std::string>& list) { return list.empty() || (list.size() == 1 && list[0].empty()); }

struct registryFile {
  std::vector<std::string> AllowedOrgs;
};
BOOST_DESCRIBE_STRUCT(registryFile, (), (AllowedOrgs))
NORVAK_TAGS(registryFile, {"AllowedOrgs", R"(json:"allowedOrgs")"})

}  // namespace

base::Result<std::vector<std::string>> readAllowedOrgFromRegistry(platform::RegistryRoot root,
                                                                  std::string_view key_path) {
  base::Result<platform::RegistryKey> key = platform::OpenKey(root, key_path);
  if (!key.ok()) {
    if (base::Is(key.error(), platform::ErrRegistryNotExist)) {
      Log().Info("machine policy for allowed organisations not found");
      return std::vector<std::string>();
    }
    return base::Wrap(key.error(), "RegOpenKeyEx failed");
  }
  base::Result<std::vector<std::string>> orgs = key->GetStringsValue(kPolicyValue);
  key->Close().IgnoreError();
  if (orgs.ok()) {
    SetLastMethod("windows_registry");
    return orgs;
  }
  if (base::Is(orgs.error(), platform::ErrRegistryNotExist)) {
    Log().Info("machine policy for allowed organisations not found");
    return std::vector<std::string>();
  }
  return base::Wrap(orgs.error(), "GetStringValue failed");
}

base::Result<std::vector<std::string>> readAllowedOrgsFromOsSettings() {
  base::Result<std::vector<std::string>> orgs = readAllowedOrgFromRegistry(platform::RegistryRoot::LocalMachine, kPolicyKey);
  if (!orgs.ok()) return base::Wrap(orgs.error(), "unable to read registry");
  return orgs;
}

base::Result<std::vector<std::string>> readAllowedOrgsFromRegistryFile(const std::string& path) {
  base::Result<std::string> data = jsonutil::ReadBytes(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::vector<std::string>();
    return data.error();
  }
  registryFile file;
  if (base::Error err = base::json::Unmarshal(*data, file)) return err;
  return file.AllowedOrgs;
}

base::Result<std::vector<std::string>> GetAllowedOrgs(const std::string& registry_json_path) {
  base::Result<std::vector<std::string>> policy = readAllowedOrgsFromOsSettings();
  if (policy.ok() && !IsEmptyList(*policy)) return policy;
  return readAllowedOrgsFromRegistryFile(registry_json_path);
}

bool IsRestrictionEnabled(const std::string& registry_json_path) {
  base::Result<std::vector<std::string>> policy = readAllowedOrgsFromOsSettings();
  if (policy.ok() && !IsEmptyList(*policy)) return true;
  base::Result<std::vector<std::string>> file = readAllowedOrgsFromRegistryFile(registry_json_path);
  return !file.ok() || !IsEmptyList(*file);
}

std::string GetLastUsedRestrictionMethod() { return *LastMethod().load(); }

Restriction AccessManager::CheckRestriction(const base::Context&, const std::string& registry_json_path,
                                            bool is_logged_in, const std::vector<std::string>& user_orgs) const {
  SetLastMethod("");
  std::vector<std::string> allowed;
  if (base::Result<std::vector<std::string>> policy = readAllowedOrgsFromOsSettings(); policy.ok()) {
    allowed = std::move(*policy);
  } else {
    Log().WithError(policy.error()).Errorf("failed reading the policy settings from the OS: %s", policy.error());
  }
  if (IsEmptyList(allowed)) {
    base::Result<std::vector<std::string>> file = readAllowedOrgsFromRegistryFile(registry_json_path);
    if (!file.ok()) {
      return Restriction{true, {},
                         base::Errorf("reading allowed organisations from registry file at %s: %w", registry_json_path,
                                      file.error())};
    }
    allowed = std::move(*file);
    if (!IsEmptyList(allowed)) SetLastMethod("registry_json");
  }
  Log().Infof("Sign-in enforcement method %s: Allowed org: %s", GetLastUsedRestrictionMethod(), allowed);
  const bool empty = IsEmptyList(allowed);
  if (!is_logged_in) return Restriction{!empty, allowed, {}};
  if (empty) return Restriction{false, {}, {}};
  const bool member = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& org) {
    return std::find(user_orgs.begin(), user_orgs.end(), org) != user_orgs.end();
  });
  return Restriction{!member, allowed, {}};
}

}  // namespace norvak::accessmanagement
