// Brings the settings store's content up to the current settings version while it is read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_any.h"
#include "base/result.h"

namespace norvak::corehost::settingsloader::migrations {

// The current settings version.
inline constexpr int kSettingsVersion = 42;

// The migrated content as compact JSON; content that is no JSON object comes back unchanged.
// Fails only when the migrated document cannot be encoded.
base::Result<std::string> Migrate(std::string_view data);

// Sets "EnableCliHints" from the command-line configuration while the version is below 43.
base::Error migrateCliConfig(std::map<std::string, base::json::Any>& doc, int version);

// Whether the command-line hints are on: off only when <home>/.norvak/config.json says "false".
bool cliHintsEnabled();

}  // namespace norvak::corehost::settingsloader::migrations
