// Records of the product's modules and the fetcher of the module manifest: the list of
// modules available for the running product version, checked entry by entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "base/json_extern.h"

namespace norvak::backend::modules {

struct Source {
  std::string Digest;
  std::string Image;
  std::map<std::string, int64_t> Sizes;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(Source, (), (Digest, Image, Sizes, Type))
NORVAK_TAGS(Source, {"Digest", R"(json:"digest")"}, {"Image", R"(json:"image")"},
            {"Sizes", R"(json:"sizes,omitempty")"}, {"Type", R"(json:"type")"})

struct Module {
  std::string Changelog;
  std::string CurrentVersion;
  std::string Label;
  std::string Name;
  std::string PreviousVersion;
  std::vector<std::string> RestrictedTo;
  modules::Source Source;
  std::string Type;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(Module, (),
                      (Changelog, CurrentVersion, Label, Name, PreviousVersion, RestrictedTo, Source, Type, Version))
NORVAK_TAGS(Module, {"Changelog", R"(json:"changelog,omitempty")"}, {"CurrentVersion", R"(json:"currentVersion")"},
            {"Label", R"(json:"label")"}, {"Name", R"(json:"name")"},
            {"PreviousVersion", R"(json:"previousVersion,omitempty")"},
            {"RestrictedTo", R"(json:"restrictedTo,omitempty")"}, {"Source", R"(json:"source")"},
            {"Type", R"(json:"type")"}, {"Version", R"(json:"version")"})

struct Manifest {
  std::vector<Module> Modules;
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (Modules))

struct ModuleList {
  std::vector<Module> Modules;
};
BOOST_DESCRIBE_STRUCT(ModuleList, (), (Modules))
NORVAK_TAGS(ModuleList, {"Modules", R"(json:"modules,omitempty")"})

struct UpdateEvent {
  modules::Module Module;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(UpdateEvent, (), (Module, Type))
NORVAK_TAGS(UpdateEvent, {"Module", R"(json:"module")"}, {"Type", R"(json:"type")"})

struct Binary {
  std::string Path;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(Binary, (), (Path, Version))

// module.json in an installed module's folder.
struct Info {
  Binary Current;
  std::string Name;
  Binary Previous;
};
BOOST_DESCRIBE_STRUCT(Info, (), (Current, Name, Previous))

struct Content {
  std::string Name;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(Content, (), (Name, Type))

// module-metadata.json inside a module image.
struct Metadata {
  std::vector<modules::Content> Content;
};
BOOST_DESCRIBE_STRUCT(Metadata, (), (Content))

// What the fetcher needs of the settings.
struct Settings {
  bool DisableModulesUpdate = false;
  std::vector<std::string> IntegratedWslDistros;
  bool UseNightlyBuildUpdates = false;
};

class SettingsAccessor {
 public:
  virtual ~SettingsAccessor() = default;
  virtual base::Result<Settings> GetSettings(const base::Context& ctx) = 0;
};

// Gives the running product's application version (such as "4.40.0").
class VersionLoader {
 public:
  virtual ~VersionLoader() = default;
  virtual base::Result<std::string> Load() = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& address) = 0;
};

// Downloads over HTTP or HTTPS (certificates checked against the system's store); answers
// other than 2xx and bodies above 16 MiB are errors. The context's end aborts the transfer.
std::shared_ptr<Downloader> NewHTTPDownloader();
// Reads a local file.
std::shared_ptr<Downloader> NewFileDownloader();

// The manifest address for the application version; an error for a version that does not
// begin with three dot-separated numbers.
base::Result<std::string> GetManifestURL(std::string_view appVersion, bool nightly);

// A module's manifest entry as the updater may use it: image in the product's namespace,
// version a semantic version with "v", a well-formed image digest (and, for an image
// reference pinned to a digest, the same digest).
base::Error Validate(const Module& module);

// Checks the bytes of a downloaded module image manifest against the digest that the
// module manifest gives; the updater installs nothing that fails this.
base::Error VerifyDigest(const Module& module, std::string_view content);

class ManifestFetcher {
 public:
  ManifestFetcher(std::shared_ptr<SettingsAccessor> settingsAccessor, std::shared_ptr<VersionLoader> versionLoader,
                  std::shared_ptr<Downloader> remoteLoader, std::shared_ptr<Downloader> localLoader);

  // The valid modules of the manifest, in manifest order.
  base::Result<std::vector<Module>> Get(const base::Context& ctx);
  // The update host that serves the manifest in place of the maker's (a setting of the run);
  // empty: the maker's production or staging site.
  void SetSite(std::string site) { site_ = std::move(site); }

 private:
  friend void EnableTestStage(ManifestFetcher& fetcher);

  base::Result<std::string> fetchFile(const base::Context& ctx);
  base::Result<std::string> readLocalFile(const base::Context& ctx);
  base::Result<std::string> loadRemoteFile(const base::Context& ctx);

  std::shared_ptr<SettingsAccessor> settingsAccessor_;
  std::shared_ptr<VersionLoader> versionLoader_;
  std::shared_ptr<Downloader> remoteLoader_;
  std::shared_ptr<Downloader> localLoader_;
  // Only a test build can turn on reading the manifest from the home folder (STAGE_NAME=test).
  bool testStageAllowed_ = false;
  std::string site_;
};

ManifestFetcher NewManifestFetcher(std::shared_ptr<SettingsAccessor> settingsAccessor,
                                   std::shared_ptr<VersionLoader> versionLoader,
                                   std::shared_ptr<Downloader> remoteLoader, std::shared_ptr<Downloader> localLoader);

}  // namespace norvak::backend::modules

NORVAK_JSON_EXTERN(norvak::backend::modules::Source);
NORVAK_JSON_EXTERN(norvak::backend::modules::Module);
NORVAK_JSON_EXTERN(norvak::backend::modules::Manifest);
NORVAK_JSON_EXTERN(norvak::backend::modules::ModuleList);
NORVAK_JSON_EXTERN(norvak::backend::modules::UpdateEvent);
NORVAK_JSON_EXTERN(norvak::backend::modules::Binary);
NORVAK_JSON_EXTERN(norvak::backend::modules::Info);
NORVAK_JSON_EXTERN(norvak::backend::modules::Content);
NORVAK_JSON_EXTERN(norvak::backend::modules::Metadata);
