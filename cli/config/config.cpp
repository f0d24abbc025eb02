#include "cli/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>

#include "base/format.h"
#include "platform/filepath.h"

namespace norvak::cli::config {

namespace {

std::once_flag initConfigDir;
std::mutex configDirMu;
std::string configDir;

std::string getHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

void resetConfigDir() {
  std::string dir;
  if (const char* env = std::getenv(std::string(EnvOverrideConfigDir).c_str()); env && *env) {
    dir = env;
  } else {
    std::string home = getHomeDir();
    dir = home.empty() ? std::string(configFileDir) : platform::Join(home, configFileDir);
  }
  std::lock_guard<std::mutex> l(configDirMu);
  configDir = std::move(dir);
}

base::Error loadInto(configfile::ConfigFile& file) {
  std::ifstream in(file.Filename, std::ios::binary);
  if (!in) {
    int e = errno;
    if (e == ENOENT) return {};
    return base::Wrap(base::PathErrno("open", file.Filename, e), "loading config file");
  }
  if (auto err = file.LoadFromReader(in)) {
    return base::Wrap(err, base::Sprintf("parsing config file (%s)", file.Filename));
  }
  return {};
}

}  // namespace

std::string Dir() {
  std::call_once(initConfigDir, resetConfigDir);
  std::lock_guard<std::mutex> l(configDirMu);
  return configDir;
}

void SetDir(std::string_view dir) {
  std::call_once(initConfigDir, [] {});
  std::lock_guard<std::mutex> l(configDirMu);
  configDir = platform::Clean(dir);
}

std::string ContextStoreDir() { return platform::Join(Dir(), contextsDir); }

base::Result<std::string> Path(const std::vector<std::string>& parts) {
  std::string dir = Dir();
  std::vector<std::string_view> all{dir};
  all.insert(all.end(), parts.begin(), parts.end());
  std::string p = platform::JoinParts(all);
  if (!p.starts_with(dir + "/")) {
    return base::Errorf("path %q is outside of root config directory %q", p, dir);
  }
  return p;
}

base::Partial<configfile::ConfigFile> Load(std::string_view dir) {
  auto file = configfile::New(platform::Join(dir.empty() ? Dir() : std::string(dir), ConfigFileName));
  base::Error err = loadInto(file);
  file.loadErr = err;
  return {std::move(file), err};
}

configfile::ConfigFile LoadDefaultConfigFile(std::ostream& warnings) {
  auto [file, err] = Load(Dir());
  if (err) warnings << "WARNING: Error " << err.Message() << "\n";
  if (!file.ContainsAuth()) file.CredentialsStore = credentials::DetectDefaultStore(file.CredentialsStore);
  return file;
}

base::Partial<configfile::ConfigFile> LoadFromReader(std::istream& in) {
  configfile::ConfigFile file;
  base::Error err = file.LoadFromReader(in);
  file.loadErr = err;
  return {std::move(file), err};
}

}  // namespace norvak::cli::config
