#include "common/cmd/corehost/internal/settingsloader/migrations/migrations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "base/json_any.h"
#include "cli/config/config.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::settingsloader::migrations {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("migrations");
  return l;
}

int versionOf(const std::map<std::string, base::json::Any>& doc) {
  auto it = doc.find("SettingsVersion");
  if (it == doc.end() || !it->second.is_number()) return 0;
  return static_cast<int>(std::trunc(it->second.get<double>()));
}

}  // namespace

bool cliHintsEnabled() {
  std::string path = paths::Home(".norvak", "config.json");
  // No file: the hints were never set up, so they stay off.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  auto [config, err] = cli::config::Load(paths::Home(".norvak"));
  if (err) {
    log().Warn("invalid cli config at ", path, ": ", err);
    return false;
  }
  return config.PluginConfig("-x-cli-hints", "enabled") != "false";
}

base::Error migrateCliConfig(std::map<std::string, base::json::Any>& doc, int version) {
  log().Info("migrating cli config");
  if (version < 43) doc["EnableCliHints"] = cliHintsEnabled();
  return {};
}

base::Result<std::string> Migrate(std::string_view data) {
  std::map<std::string, base::json::Any> doc;
  if (auto err = base::json::Unmarshal(data, doc)) {
    log().Warn("skipping migrations: ", err);
    return std::string(data);
  }
  int version = versionOf(doc);
  log().Info("migrating lookward background indexing");
  if (version <= 40) doc["UseBackgroundIndexing"] = false;
  if (auto err = migrateCliConfig(doc, version)) return err;
  if (version < kSettingsVersion) {
    log().Infof("migrating settings version from %d to %d", version, kSettingsVersion);
    doc["SettingsVersion"] = kSettingsVersion;
  }
  log().Info("migrations completed");
  return base::json::Marshal(doc);
}

}  // namespace norvak::corehost::settingsloader::migrations
