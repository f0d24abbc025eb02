// The millctl configuration folder, shared with the build command-line tools of the same user,
// and the engine-daemon configuration files that travel with a builder node.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::cli::config {
class Provider;
}

namespace norvak::buildplugin::util::confutil {

struct configOptions {
  std::string dir;
};
using ConfigOption = std::function<void(configOptions&)>;

// Sets the folder outright, ahead of the environment and the command-line configuration.
ConfigOption WithDir(std::string dir);

class Config {
 public:
  explicit Config(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  // The default engine-daemon configuration file, when something of that name is there.
  std::pair<std::string, bool> CraftmillConfigFile() const;
  // Makes the sub-folder with its missing parents; anything already at the path is left alone.
  base::Error MkdirAll(std::string_view name, mode_t mode) const;
  base::Error AtomicWriteFile(std::string_view name, std::string_view data, mode_t mode) const;
  // This machine's build node identity, made on first use; empty when it cannot be had.
  std::string TryNodeIdentifier() const;

 private:
  std::string dir_;
};

// The folder: an option's, else $MILLCTL_CONFIG, else "millctl" beside the command-line
// configuration file. cli may be null when an option names the folder.
Config NewConfig(cli::config::Provider* cli, const std::vector<ConfigOption>& opts = {});

// A parsed engine-daemon configuration document (TOML), kept opaque so that the TOML library's
// headers stay in this package's sources.
class ConfigTree {
 public:
  struct Impl;
  explicit ConfigTree(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // The document written back as TOML text.
  base::Result<std::string> String() const;
  // The top-level key's value when it is a list of texts only; none otherwise.
  std::optional<std::vector<std::string>> StringList(std::string_view key) const;
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Reads and checks one engine-daemon configuration file; none and no error when it is missing.
base::Result<std::optional<ConfigTree>> LoadConfigTree(const std::string& path);

// The configuration at path as the files placed in the engine's configuration folder: the
// configuration ("craftmilld.toml") with every registry certificate and key it names embedded
// under "certs/<registry>/" and its paths rewritten to point there.
base::Result<std::map<std::string, std::string>> LoadConfigFiles(const std::string& path);

// At most kMaxFileSize bytes of a file; a longer one is cut without an error.
inline constexpr size_t kMaxFileSize = 1 << 20;
base::Result<std::string> readFile(const std::string& path);

}  // namespace norvak::buildplugin::util::confutil
