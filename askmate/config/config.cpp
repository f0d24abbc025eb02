/*
 * Finds, loads and saves the feature configuration as JSON, and finds the history file the same
 * way. Manager takes its lock and then calls the load and save helpers, which take none
 * themselves. Loading can also write: it creates a missing file and fills in a missing version.
 * SetFeature is a load, a change in memory and a save under one lock.
 */
#include "askmate/config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"

namespace norvak::askmate::config {

namespace {

// A variable set to an empty string counts as unset. With USERPROFILE at C:/Users/me, the name
// "history" gives C:/Users/me/.norvak/quillon/history.
base::Result<std::string> ownFile(std::string_view variable, std::string_view name) {
  std::string path = platform::Getenv(variable);
  if (path.empty()) {
    const std::string home = platform::Getenv("USERPROFILE");
    if (home.empty()) return base::Error::New("%userprofile% is not defined");
    path = home + "/.norvak/quillon/" + std::string(name);
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part, so there is no folder to create.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::NewPathError("mkdir", dir, base::Errno(ec.value()));
    ::chmod(dir.c_str(), 0700);
  }
  return path;
}

base::Error saveConfig(const Config& c) {
  auto data = base::json::Marshal(c);
  if (!data.ok()) return base::Errorf("failed to marshal config: %w", data.error());
  auto path = ConfigFile();
  if (!path.ok()) return path.error();
  return platform::atomicwriter::WriteFile(*path, *data, 0644);
}

base::Result<Config> loadConfig() {
  auto path = ConfigFile();
  if (!path.ok()) return path.error();
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // Only a missing file counts as a first run. Any other failure to open is returned, so an
    // existing file is not replaced by "{}".
    if (errno != ENOENT) return base::Errorf("failed to read config file: %w", base::NewPathError("open", *path, base::Errno(errno)));
    // The "{}" has no version, so the next load takes the upgrade branch below and saves the full
    // form.
    if (auto err = platform::atomicwriter::WriteFile(*path, "{}", 0644)) return base::Errorf("failed to write config file: %w", err);
    return Default();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("failed to read config file: %w", base::NewPathError("read", *path, base::Errno(EIO)));
  auto parsed = Parse(ss.str());
  if (!parsed.ok()) return parsed.error();
  Config c = std::move(*parsed);
  if (c.Version.empty()) {
    c.Version = "1";
    // Appended last on purpose of order: the first entry of a name wins, so a "developer" entry
    // already switched off stays off.
    c.Features.push_back({"developer", true});
    if (auto err = saveConfig(c)) return err;
  }
  return c;
}

}  // namespace

bool Config::GetFeature(const std::string& name) const {
  // Checked before the list, so an entry named "norvak" in the file cannot switch it off.
  if (name == "norvak") return true;
  for (const auto& f : Features) {
    if (f.Name == name) return f.Enabled;
  }
  return false;
}

base::Result<std::string> ConfigFile() { return ownFile("NORVAK_AI_CONFIG_FILE", "config.json"); }
base::Result<std::string> HistoryFile() { return ownFile("NORVAK_AI_HISTORY_FILE", "history"); }

Config Default() { return Config{"1", {{"developer", true}}}; }

base::Result<Config> Parse(const std::string& text) {
  Config c;
  if (auto err = base::json::Unmarshal(text, c)) return base::Errorf("failed to unmarshal config: %w", err);
  return c;
}

base::Result<Config> Manager::GetConfig() {
  // Needed even for a read, since loading may write the file.
  std::lock_guard g(mutex_);
  return loadConfig();
}

base::Error Manager::SetFeature(const std::string& name, bool enabled) {
  std::lock_guard g(mutex_);
  auto c = loadConfig();
  // Returning here, before the save, keeps a file that does not decode as it is.
  if (!c.ok()) return c.error();
  bool found = false;
  for (auto& f : c->Features) {
    if (f.Name == name) {
      f.Enabled = enabled;
      found = true;
      break;
    }
  }
  if (!found) c->Features.push_back({name, enabled});
  return saveConfig(*c);
}

}  // namespace norvak::askmate::config
