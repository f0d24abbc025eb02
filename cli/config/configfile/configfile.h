// config.json, the command-line programs' per-user settings: the record, its loading and its
// saving, the credentials kept in it and the credential store chosen per registry.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/partial.h"
#include "base/result.h"
#include "cli/config/credentials/credentials.h"
#include "engineclient/api/types/registry/registry.h"

namespace norvak::cli::config::configfile {

using AuthConfig = engineclient::api::types::registry::AuthConfig;

struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  std::string FTPProxy;
  std::string AllProxy;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(ProxyConfig, (), (HTTPProxy, HTTPSProxy, NoProxy, FTPProxy, AllProxy))
NORVAK_TAGS(ProxyConfig, {"HTTPProxy", R"(json:"httpProxy,omitempty")"}, {"HTTPSProxy", R"(json:"httpsProxy,omitempty")"},
            {"NoProxy", R"(json:"noProxy,omitempty")"}, {"FTPProxy", R"(json:"ftpProxy,omitempty")"},
            {"AllProxy", R"(json:"allProxy,omitempty")"})

// No lock: one caller at a time uses a record, and nobody reads it during a save.
class ConfigFile : public credentials::store {
 public:
  ConfigFile() = default;
  ConfigFile(const ConfigFile&) = default;
  ConfigFile& operator=(const ConfigFile&) = default;

  std::map<std::string, AuthConfig> AuthConfigs;
  std::map<std::string, std::string> HTTPHeaders;
  std::string PsFormat;
  std::string ImagesFormat;
  std::string NetworksFormat;
  std::string PluginsFormat;
  std::string VolumesFormat;
  std::string StatsFormat;
  std::string DetachKeys;
  std::string CredentialsStore;
  std::map<std::string, std::string> CredentialHelpers;
  std::string Filename;
  std::string ServiceInspectFormat;
  std::string ServicesFormat;
  std::string TasksFormat;
  std::string SecretFormat;
  std::string ConfigFormat;
  std::string NodesFormat;
  std::vector<std::string> PruneFilters;
  std::map<std::string, ProxyConfig> Proxies;
  std::string Experimental;
  std::string CurrentContext;
  std::vector<std::string> CLIPluginsExtraDirs;
  std::map<std::string, std::map<std::string, std::string>> Plugins;
  std::map<std::string, std::string> Aliases;
  std::map<std::string, std::string> Features;

  // Decodes one JSON value (an empty input is none) and the auths' "auth" keys.
  base::Error LoadFromReader(std::istream& in);
  base::Error LoadFromString(std::string_view data);
  bool ContainsAuth() const;
  std::map<std::string, AuthConfig>& GetAuthConfigs() override { return AuthConfigs; }
  base::Error SaveToWriter(std::ostream& out);
  // The file's text as SaveToWriter writes it (auths encoded, User-Agent headers dropped).
  base::Result<std::string> Marshal();
  // Replaces the file whole; a link is kept and the file it leads to replaced. A record whose
  // loading failed is refused, so that a hand-edited file that does not parse is not lost.
  base::Error Save() override;
  std::string GetFilename() const override { return Filename; }
  // The store keeps a reference to this record: the record must outlive it.
  std::unique_ptr<credentials::Store> GetCredentialsStore(std::string_view registryHostname);
  base::Partial<AuthConfig> GetAuthConfig(std::string_view registryHostname);
  base::Result<std::map<std::string, AuthConfig>> GetAllCredentials();
  std::optional<std::string> PluginConfig(std::string_view pluginname, std::string_view option) const;
  void SetPluginConfig(std::string_view pluginname, std::string_view option, std::string_view value);
  std::map<std::string, std::optional<std::string>> ParseProxyConfig(
      std::string_view host, std::map<std::string, std::optional<std::string>> runOpts) const;

  // Set by the loaders when the file was there but did not load.
  base::Error loadErr;
};
BOOST_DESCRIBE_STRUCT(ConfigFile, (),
                      (AuthConfigs, HTTPHeaders, PsFormat, ImagesFormat, NetworksFormat, PluginsFormat, VolumesFormat,
                       StatsFormat, DetachKeys, CredentialsStore, CredentialHelpers, Filename, ServiceInspectFormat,
                       ServicesFormat, TasksFormat, SecretFormat, ConfigFormat, NodesFormat, PruneFilters, Proxies,
                       Experimental, CurrentContext, CLIPluginsExtraDirs, Plugins, Aliases, Features))
NORVAK_TAGS(ConfigFile, {"AuthConfigs", R"(json:"auths")"}, {"HTTPHeaders", R"(json:"HttpHeaders,omitempty")"},
            {"PsFormat", R"(json:"psFormat,omitempty")"}, {"ImagesFormat", R"(json:"imagesFormat,omitempty")"},
            {"NetworksFormat", R"(json:"networksFormat,omitempty")"},
            {"PluginsFormat", R"(json:"pluginsFormat,omitempty")"},
            {"VolumesFormat", R"(json:"volumesFormat,omitempty")"}, {"StatsFormat", R"(json:"statsFormat,omitempty")"},
            {"DetachKeys", R"(json:"detachKeys,omitempty")"}, {"CredentialsStore", R"(json:"credsStore,omitempty")"},
            {"CredentialHelpers", R"(json:"credHelpers,omitempty")"}, {"Filename", R"(json:"-")"},
            {"ServiceInspectFormat", R"(json:"serviceInspectFormat,omitempty")"},
            {"ServicesFormat", R"(json:"servicesFormat,omitempty")"}, {"TasksFormat", R"(json:"tasksFormat,omitempty")"},
            {"SecretFormat", R"(json:"secretFormat,omitempty")"}, {"ConfigFormat", R"(json:"configFormat,omitempty")"},
            {"NodesFormat", R"(json:"nodesFormat,omitempty")"}, {"PruneFilters", R"(json:"pruneFilters,omitempty")"},
            {"Proxies", R"(json:"proxies,omitempty")"}, {"Experimental", R"(json:"experimental,omitempty")"},
            {"CurrentContext", R"(json:"currentContext,omitempty")"},
            {"CLIPluginsExtraDirs", R"(json:"cliPluginsExtraDirs,omitempty")"},
            {"Plugins", R"(json:"plugins,omitempty")"}, {"Aliases", R"(json:"aliases,omitempty")"},
            {"Features", R"(json:"features,omitempty")"})

// The empty record of a load: empty auths, headers, plug-in options and aliases.
ConfigFile New(std::string fn);

// "auth": base64 of "user:password"; empty when both are.
std::string encodeAuth(const AuthConfig& auth);
struct UserPassword {
  std::string Username;
  std::string Password;
};
base::Result<UserPassword> decodeAuth(std::string_view authStr);

}  // namespace norvak::cli::config::configfile

NORVAK_JSON_EXTERN(norvak::cli::config::configfile::ConfigFile);
