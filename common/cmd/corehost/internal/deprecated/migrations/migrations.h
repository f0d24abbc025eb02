// Migrations of the files older versions wrote, run once at every start before the settings
// loader exists: the command-line configuration's credential store, and, while there is no
// settings store yet, the conversion of the old settings file and of the files that go with it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"

namespace norvak::corehost::deprecated::migrations {

using Document = std::map<std::string, base::json::Any>;

// The system-proxy settings record as the conversion's proxy source fills it.
struct ProxySettings {
  std::string NetworkType, TunnelryCIDR, ProxyHTTPMode, OverrideProxyHTTP, OverrideProxyHTTPS, OverrideProxyTCP,
      OverrideProxyExclude, OverrideProxyPAC, ContainersProxyHTTPMode, ContainersOverrideProxyHTTP,
      ContainersOverrideProxyHTTPS, ContainersOverrideProxyTCP, ContainersOverrideProxyExclude,
      ContainersOverrideProxyPAC, ContainersOverrideProxyTransparentPorts, CredentialHelper;
};
using ProxySettingsSource = std::function<ProxySettings()>;

// What the migrations use of the system-proxy component and the host.
struct Hooks {
  // Replaces the process-wide proxy settings source; returns the step that puts the previous back.
  std::function<std::function<void()>(ProxySettingsSource)> installProxySource;
  // Stores the credentials of the proxy addresses in the credential store that the installed
  // source names.
  std::function<base::Error(const std::vector<std::string>& addresses)> storeProxyCredentials;
  // The Windows edition (EditionID); by default read from the registry.
  std::function<base::Result<std::string>()> windowsEdition;
  // Logical processors available to the process; by default the process's CPU affinity.
  std::function<int()> cpus;
};

// Runs the migrations. Fails with the first failing step, wrapped with its context.
base::Error Do(const Hooks& hooks = {});

// Internal steps, exposed for their tests.
base::Error ensureCredentialHelper(const std::string& path);
base::Result<std::string> addDefaultCredentialHelper(const std::string& data);
base::Result<Document> actualSettings(const std::string& path);
base::Result<int> actualVersion(const Document& doc);
base::Error readingJson(const std::string& path, const base::Error& cause, std::string_view data);
base::Error doCLIConfigMigrations(const std::string& path);
base::Error doDaemonConfigMigrations(const std::string& path, int version);
base::Error doFeaturesMigrations(const std::string& path);
bool isNotExistOrEmpty(const std::string& path);

// The legacy settings conversion into the settings store at storePath.
base::Error doSettingsMigrations(const std::string& storePath, Document& doc, int version, const Hooks& hooks);
// Installs the proxy source over doc, which it reads at each call (doc must outlive it); returns
// the restoring step.
std::function<void()> initSystemProxyMigration(const Document& doc, const Hooks& hooks);
ProxySettings proxySettingsFrom(const Document& doc);
Document deleteUnknownKeys(const Document& doc);
int64_t convertTimeStringToInt64(const std::string& text);
base::Result<bool> isWindowsHome(const Hooks& hooks);
bool checkUsageInDevEnvsBackendLogs();
// An address without user information, query or fragment ("http://" assumed without a scheme).
base::Result<std::string> ObfuscateProxyCredentials(const std::string& address);

}  // namespace norvak::corehost::deprecated::migrations
