/*
 * Builds the version record in layers: the installation's file first, then the program's own
 * version, then the versions of installed modules. Load and loadIfNoDevRoot call each other. With
 * the build switch at "1", Load hands over to loadIfNoDevRoot, which answers with a fixed record;
 * otherwise loadIfNoDevRoot checks for a development tree and hands over to Load. The two local
 * and development mode questions are answered from loadIfNoDevRoot's record.
 */
#include "common/pkg/version/version.h"

#include <mutex>

#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version_testing.h"

namespace norvak::version {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("version");
  return log;
}

// "1" in builds that must not read the installation's versions file.
#ifndef NORVAK_VERSION_BUILD_SWITCH
#define NORVAK_VERSION_BUILD_SWITCH "0"
#endif

std::mutex g_switchMu;
std::string g_buildSwitch = NORVAK_VERSION_BUILD_SWITCH;

// Returns a copy made under the lock, so a caller's text stays valid when SetBuildSwitch swaps the
// value on another thread.
std::string buildSwitch() {
  std::lock_guard lock(g_switchMu);
  return g_buildSwitch;
}

// The part of an installed module's record that carries its version.
struct ModuleVersion {
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(ModuleVersion, (), (Version))
struct ModuleRecord {
  ModuleVersion Current;
};
BOOST_DESCRIBE_STRUCT(ModuleRecord, (), (Current))

void overrideAppVersion(model::Versions& v) { v.AppVersion = std::string(kAppVersion); }

void overrideModule(std::string_view name, std::string& field) {
  ModuleRecord record;
  // An error from ReadFile leaves the field as the versions file set it, so a module without a
  // usable record keeps its file version.
  if (jsonutil::ReadFile(paths::Home(".norvak", "modules", name, "module.json"), record)) return;
  field = record.Current.Version;
}

void overrideModules(model::Versions& v) {
  overrideModule("compose", v.ComposeVersion);
  overrideModule("desktop", v.DesktopCliVersion);
}

// A development tree (no record) or a build numbered 0 or 1.
bool isLocalBuild(const std::shared_ptr<model::Versions>& versions) {
  return !versions || versions->BuildNumber == "0" || versions->BuildNumber == "1";
}

}  // namespace

namespace testing {
std::string SetBuildSwitch(std::string value) {
  std::lock_guard lock(g_switchMu);
  std::swap(g_buildSwitch, value);
  return value;
}
}  // namespace testing

base::Result<std::shared_ptr<model::Versions>> Load() {
  if (buildSwitch() == "1") return loadIfNoDevRoot();
  auto path = paths::InstallPaths().VersionFile();
  if (!path.ok()) return base::Wrap(path.error(), "getting version file path");
  auto versions = std::make_shared<model::Versions>();
  if (base::Error err = jsonutil::ReadFile(*path, *versions)) {
    Log().Warnf("failed to read component versions: %v", err);
  }
  // The overrides must follow the read, or the file's own values would replace them.
  overrideAppVersion(*versions);
  overrideModules(*versions);
  return versions;
}

base::Result<std::shared_ptr<model::Versions>> loadIfNoDevRoot() {
  if (buildSwitch() == "1") {
    auto versions = std::make_shared<model::Versions>();
    // BuildNumber and Profile stay empty here, so this record counts as no local build but as
    // development mode.
    versions->AppVersion = "1";
    return versions;
  }
  if (!paths::DevelopmentRoot().empty()) return std::shared_ptr<model::Versions>();
  auto versions = Load();
  if (!versions.ok()) return base::Wrap(versions.error(), "loading components version");
  return versions;
}

base::Result<bool> IsLocalBuild() {
  auto versions = loadIfNoDevRoot();
  if (!versions.ok()) return versions.error();
  return isLocalBuild(*versions);
}

base::Result<bool> IsDevMode() {
  auto versions = loadIfNoDevRoot();
  if (!versions.ok()) return versions.error();
  // The local build test comes first because it is true for a null record, which keeps the Profile
  // access from dereferencing null.
  return isLocalBuild(*versions) || (*versions)->Profile != "production";
}

}  // namespace norvak::version
