// The settings document formats: the administrator's policy document (also the organisation's
// cloud settings), the user's settings store and the allowed-organisations list, each turned into
// provider data for the settings content.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_any.h"
#include "base/partial.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::providers {

using Any = base::json::Any;
using settings::Data;
using settings::Entry;
using settings::lockable;

// The full administrator data: every imposed value as a lock record with its lock, plus
// hasAdminOptions and adminOptionKeys. Any failure refuses the whole document.
base::Result<Data> FormatAdminSettings(std::string_view document);
// The relaxed part applied whether or not the user is signed in: MustLogIn, the proxy section and
// analyticsEnabled as plain values.
base::Result<Data> FormatRelaxedSettingsFromAdminSettingsJSON(std::string_view document);
// The built-in default administrator policy; the data and the error can both be present.
base::Partial<Data> FormatDefaultAdminSettings(std::string_view document);

base::Error validateConfigurationFileVersion(std::string_view version);
base::Error validatePACURL(std::string_view url);
// The "empty value" error of convertDaemonConfig, recognised by identity.
extern const base::Error ErrEmptyValue;
// A daemon configuration's text pair as a lock record holding the decoded JSON object.
base::Partial<lockable> convertDaemonConfig(const lockable& value);

struct UserSettingsResult {
  std::map<std::string, Any> Known;       // settings key (schema spelling) -> typed value
  std::map<std::string, Any> Additional;  // names that match no setting, values unchanged
};
// The user's settings document (settings-store.json, install-settings.json).
base::Result<UserSettingsResult> FormatUserSettings(std::string_view document);
// The allowed organisations as a JSON array of names; nothing for absent bytes or an empty list.
base::Result<std::optional<Data>> FormatRegistrySettings(const std::optional<std::string>& document);

// A proxy address check: blanks trimmed, the empty address passes, "http://" assumed without a
// scheme; the URL must parse and carry a port, and (unless allowed) no credentials.
base::Error ValidateProxyAddress(std::string_view address, bool credentials_allowed);

// A settings content without any setting, for validating and typing a document in isolation.
std::unique_ptr<settings::SettingsStore> NewEmptyContent();

}  // namespace norvak::corehost::providers
