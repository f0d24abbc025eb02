// askmate's feature configuration: which toolboxes are switched on.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace norvak::askmate::config {

struct Feature {
  std::string Name;
  bool Enabled = false;
};
BOOST_DESCRIBE_STRUCT(Feature, (), (Name, Enabled))
NORVAK_TAGS(Feature, {"Name", R"(json:"name")"}, {"Enabled", R"(json:"enabled")"})

struct Config {
  std::string Version;
  std::vector<Feature> Features;
  // "norvak" is always on; any other name takes its first feature's flag, off when none.
  bool GetFeature(const std::string& name) const;
};
BOOST_DESCRIBE_STRUCT(Config, (), (Version, Features))
NORVAK_TAGS(Config, {"Version", R"(json:"version,omitempty")"}, {"Features", R"(json:"features,omitempty")"})

// askmate's own files, in ~/.norvak/quillon unless NORVAK_AI_CONFIG_FILE or NORVAK_AI_HISTORY_FILE
// names another; each call creates the file's folder (0700).
base::Result<std::string> ConfigFile();
base::Result<std::string> HistoryFile();

// Version "1" with the developer toolbox on.
Config Default();

// The file's text as the manager reads it (before a missing version is filled in).
base::Result<Config> Parse(const std::string& text);

// The feature configuration file. A missing file is the default (and gets "{}" written); a file
// without a version gains one and an enabled developer toolbox, and is saved. Every save
// replaces the file whole, so a crash leaves the old content or the new.
class Manager {
 public:
  base::Result<Config> GetConfig();
  // Sets the first feature of that name, or appends one.
  base::Error SetFeature(const std::string& name, bool enabled);

 private:
  std::mutex mutex_;
};

}  // namespace norvak::askmate::config
