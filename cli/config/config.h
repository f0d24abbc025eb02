// The command-line programs' configuration directory and the loaders of its config.json.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/partial.h"
#include "cli/config/configfile/configfile.h"

namespace norvak::cli::config {

inline constexpr std::string_view ConfigFileName = "config.json";
inline constexpr std::string_view configFileDir = ".norvak";
inline constexpr std::string_view contextsDir = "contexts";
inline constexpr std::string_view EnvOverrideConfigDir = "NORVAK_CONFIG";

// $NORVAK_CONFIG, else <home>/.norvak; computed once per process.
std::string Dir();
// For the rest of the process; meant for start-up, before other threads read Dir.
void SetDir(std::string_view dir);
std::string ContextStoreDir();
// Dir joined with the parts; an error when the result is not below Dir.
base::Result<std::string> Path(const std::vector<std::string>& parts);

// config.json of configDir (Dir when empty). The record comes back in every case, its error beside
// it; a missing file is no error. A record that did not load refuses to be saved.
base::Partial<configfile::ConfigFile> Load(std::string_view configDir);
// Load of Dir; a failure is written to warnings as one line. Without any credentials set, the
// default store is chosen (the file is not written).
configfile::ConfigFile LoadDefaultConfigFile(std::ostream& warnings);
base::Partial<configfile::ConfigFile> LoadFromReader(std::istream& in);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual configfile::ConfigFile& ConfigFile() = 0;
};

}  // namespace norvak::cli::config
