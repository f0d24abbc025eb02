/*
 * Turns the running product's version into the list of modules offered for it. Get loads the
 * manifest text from the place fetchFile picks, decodes it and keeps the entries that Validate
 * accepts, so a bad entry costs only itself, while a failure to load or decode ends the call.
 * VerifyDigest is a separate step left to the caller, since Get looks only at the form of a
 * digest.
 */
#include "common/pkg/backend/modules/modules.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/semver.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "platform/env.h"

namespace norvak::backend::modules {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("Modules");
  return l;
}

constexpr std::string_view kProductionSite = "https://desktop.norvak.com";
constexpr std::string_view kStagingSite = "https://desktop-stage.norvak.com";
constexpr std::string_view kLocalManifest = ".norvak/modules/test-modules.json";
constexpr std::string_view kNamespace = "norvak/";

const base::Regexp& majorMinorPattern() {
  static const base::Regexp re = base::Regexp::MustCompile(R"(^(\d+\.\d+)\.\d+)");
  return re;
}

const base::Regexp& digestPattern() {
  // Takes lower-case hex only. VerifyDigest compares digests as plain text, where a difference in
  // case would count as a mismatch.
  static const base::Regexp re = base::Regexp::MustCompile(R"(^sha256:[a-f0-9]{64}$)");
  return re;
}

std::string sha256Digest(std::string_view content) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), sum, &len, EVP_sha256(), nullptr);
  // The sum is 32 bytes, so the result is the prefix and 64 hex digits, the shape digestPattern
  // asks for.
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

}  // namespace

base::Result<std::string> GetManifestURL(std::string_view appVersion, bool nightly) {
  // A match holds the whole text and the captured group, so fewer than two entries means no match.
  // "4.40.0-beta.1" gives "4.40" in m[1], while "4.40" lacks the third number and is refused.
  auto m = majorMinorPattern().FindStringSubmatch(appVersion);
  if (m.size() < 2) return base::Errorf("no modules manifest for desktop version %q", appVersion);
  return base::Sprintf("%s/modules/%s/modules.json", nightly ? kStagingSite : kProductionSite, m[1]);
}

base::Error Validate(const Module& module) {
  const std::string& image = module.Source.Image;
  // The prefix ends with the slash, so "norvakx/a" is refused as well as "other/x".
  if (!base::HasPrefix(image, kNamespace)) {
    return base::Errorf("image '%s' is not from the 'norvak' namespace", image);
  }
  if (!base::semver::IsValidGo(module.Version)) return base::Errorf("invalid version %q", module.Version);
  const std::string& digest = module.Source.Digest;
  if (!digestPattern().MatchString(digest)) return base::Errorf("invalid digest %q", digest);
  if (auto at = image.find('@'); at != std::string::npos && image.substr(at + 1) != digest) {
    return base::Errorf("image '%s' does not match digest %s", image, digest);
  }
  return {};
}

base::Error VerifyDigest(const Module& module, std::string_view content) {
  std::string got = sha256Digest(content);
  if (got != module.Source.Digest) {
    return base::Errorf("digest mismatch for module '%s': manifest has %s, got %s", module.Name,
                        module.Source.Digest, got);
  }
  return {};
}

ManifestFetcher::ManifestFetcher(std::shared_ptr<SettingsAccessor> settingsAccessor,
                                 std::shared_ptr<VersionLoader> versionLoader,
                                 std::shared_ptr<Downloader> remoteLoader, std::shared_ptr<Downloader> localLoader)
    : settingsAccessor_(std::move(settingsAccessor)),
      versionLoader_(std::move(versionLoader)),
      remoteLoader_(std::move(remoteLoader)),
      localLoader_(std::move(localLoader)) {}

ManifestFetcher NewManifestFetcher(std::shared_ptr<SettingsAccessor> settingsAccessor,
                                   std::shared_ptr<VersionLoader> versionLoader,
                                   std::shared_ptr<Downloader> remoteLoader, std::shared_ptr<Downloader> localLoader) {
  return ManifestFetcher(std::move(settingsAccessor), std::move(versionLoader), std::move(remoteLoader),
                         std::move(localLoader));
}

base::Result<std::vector<Module>> ManifestFetcher::Get(const base::Context& ctx) {
  auto bytes = fetchFile(ctx);
  if (!bytes.ok()) return bytes.error();
  Manifest manifest;
  if (auto err = base::json::Unmarshal(*bytes, manifest)) return err;
  std::vector<Module> valid;
  for (auto& m : manifest.Modules) {
    if (auto err = Validate(m)) {
      log().Infof("skipping invalid module '%s': %v", m.Name, err);
      continue;
    }
    valid.push_back(std::move(m));
  }
  // An empty list is still a success: the manifest was read but held no valid entry.
  return valid;
}

base::Result<std::string> ManifestFetcher::fetchFile(const base::Context& ctx) {
  auto version = versionLoader_->Load();
  if (!version.ok()) return version.error();
  log().Infof("fetching modules manifest for desktop version %s", *version);
  // Needs both the flag and the exact value "test"; an unset variable is an empty optional and
  // compares unequal. The branch comes before the settings are read, so the local path works
  // without them.
  if (testStageAllowed_ && platform::LookupEnv("STAGE_NAME") == std::optional<std::string>("test")) {
    return readLocalFile(ctx);
  }
  return loadRemoteFile(ctx);
}

base::Result<std::string> ManifestFetcher::readLocalFile(const base::Context& ctx) {
  // The home folder as the host names it (USERPROFILE on Windows).
  auto home = platform::LookupEnv("USERPROFILE");
  if (!home || home->empty()) return base::Error::New("%userprofile% is not defined");
  log().Infof("fetching local manifest from %s", kLocalManifest);
  return localLoader_->DownloadFile(ctx, *home + "/" + std::string(kLocalManifest));
}

base::Result<std::string> ManifestFetcher::loadRemoteFile(const base::Context& ctx) {
  auto settings = settingsAccessor_->GetSettings(ctx);
  if (!settings.ok()) return settings.error();
  // This is a second call to Load, so the version logged by fetchFile is not passed on to here.
  auto version = versionLoader_->Load();
  if (!version.ok()) return version.error();
  auto url = GetManifestURL(*version, settings->UseNightlyBuildUpdates);
  if (!url.ok()) return url.error();
  if (!site_.empty()) {
    // The address begins with one of the two site constants, so cutting off that constant's length
    // leaves "/modules/4.40/modules.json" to follow site_. The choice must match the one in
    // GetManifestURL, because the constants differ in length.
    const std::string maker(settings->UseNightlyBuildUpdates ? kStagingSite : kProductionSite);
    *url = site_ + url->substr(maker.size());
  }
  log().Infof("fetching manifest from %s", *url);
  return remoteLoader_->DownloadFile(ctx, *url);
}

}  // namespace norvak::backend::modules
