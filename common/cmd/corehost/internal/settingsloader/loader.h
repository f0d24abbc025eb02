// The interface through which the component framework reads and writes all settings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"
#include "common/cmd/corehost/internal/settingsloader/providers/providers.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::settingsloader {

// The schema's value types and their printed names are the settings package's own.
using ValueType = settings::ValueType;
using settings::TypeName;

// A change set or a settings map: settings key to value.
using Values = std::map<std::string, base::json::Any>;

// A caller's settings record as the loader sees it: its leaf fields (fields of nested plain
// records included) with their declared names. The loader matches names to keys ignoring case.
class RecordRef {
 public:
  virtual ~RecordRef() = default;
  virtual size_t FieldCount() const = 0;
  virtual std::string_view FieldName(size_t i) const = 0;
  // Stores a setting's value into field i; a lockable field also takes the lock flag. A value
  // of another type leaves the field unchanged.
  virtual void SetField(size_t i, const base::json::Any& value, bool locked) = 0;
};

class SettingsLoader {
 public:
  virtual ~SettingsLoader() = default;
  // Fills the record from the current merged settings, under the loader's lock.
  virtual void Get(RecordRef& record) = 0;
  // Every key of the schema, spelled as the schema spells it, with its value type.
  virtual std::map<std::string, ValueType> GetAllowedSettingsMap() = 0;
  // As Get, with the schema's default values.
  virtual void GetDefaults(RecordRef& record) = 0;
  // Every present key with its current value.
  virtual Values GetSettings() = 0;
  virtual base::Error Initialize(const base::Context& ctx) = 0;
  // The loader's only update callback; a later call replaces it.
  virtual void RegisterUpdateCallback(std::function<void()> callback) = 0;
  // Applies values under the source "user-" + source, saves, and then (lock released, in the
  // calling thread) calls the update callback when the values were applied.
  virtual base::Error Update(const Values& values, std::string_view source) = 0;
};

// What the start-up code hands the loader besides the start-up settings and the host.
struct Options {
  // The organisation's cloud settings, consulted before admin-settings.json. When none is given
  // and HTTPClient is, the loader makes one that follows the "stage" setting.
  std::shared_ptr<providers::CloudSource> Cloud;
  providers::HttpClientGetter HTTPClient;
  providers::CloudEndpoints CloudEndpoints;
  std::shared_ptr<providers::Signer> Signer;
  // The administrator service's identity: the cloud provider's id.
  std::string AdminServiceID;
  // How often the administrator policy is read again while the user is signed in.
  base::Duration AdminCheckInterval = providers::kAdminCheckInterval;
  // Keeps the credentials of proxy addresses in the credential store that `credentialHelper`
  // names. A proxy address of settings-store.json that carries credentials has them moved
  // there and is kept without them: the settings hold no secrets, and such an address does not
  // stop the start. None: the credentials are dropped, with a warning.
  std::function<base::Error(const std::vector<std::string>& addresses, const std::string& credentialHelper)>
      StoreProxyCredentials;
};

// The loader over the seven providers: install-settings.json, settings-store.json, the engine
// configurations, the allowed organisations, the relaxed and the full administrator policy, and
// the built-in default policy. The providers read nothing before Initialize.
std::shared_ptr<SettingsLoader> New(const settings::Data* startup, settings::HostInfo host, Options options);

}  // namespace norvak::corehost::settingsloader
