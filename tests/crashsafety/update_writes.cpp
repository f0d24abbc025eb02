// The remote flags' cache file, written whole after each fetch, a partial installer in the
// update cache folder, which the next download continues, and a module update's record and
// plug-in swap.

#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/features/unleash/unleash.h"
#include "common/cmd/corehost/internal/modules/store.h"
#include "common/cmd/corehost/internal/modules/updater.h"
#include "common/cmd/corehost/internal/modules/wsl.h"
#include "common/cmd/corehost/internal/update/download.h"
#include "common/cmd/corehost/internal/update/signing_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace unleash = corehost::features::unleash;
namespace update = corehost::update;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

std::string FlagCacheFile() { return paths::UserPaths().GroupDir("unleash-v2-norvak-desktop.json"); }

// A flag service in this process answering `count` toggles, each on when `on`.
std::unique_ptr<httpclient::httptest::Server> FlagService(int count, bool on) {
  auto s = httpclient::httptest::Server::Start([count, on](const RecordedRequest&) {
    base::json::Any toggles = base::json::Any::array();
    for (int i = 0; i < count; ++i) {
      toggles.push_back({{"name", base::Sprintf("Toggle%d", i)}, {"enabled", on}, {"variant", {{"name", "v"}}}});
    }
    return Reply{200, {}, base::json::Any{{"toggles", toggles}}.dump()};
  });
  if (!s.ok()) _exit(6);
  return std::move(*s);
}

void FetchFlags(httpclient::httptest::Server& s) {
  unleash::Client c(nullptr, "token", s.URL() + "/v2/feature-flags/proxy/", paths::UserPaths().GroupDir());
  if (!c.ListFeatures(base::Context::Background(), {}, false).ok()) _exit(7);
}

StateWrite FlagCache() {
  return {
      .name = "remote flags cache unleash-v2-norvak-desktop.json",
      .prepare = [] { FetchFlags(*FlagService(3, false)); },
      .begin =
          [] {
            std::shared_ptr<httpclient::httptest::Server> s = FlagService(40, true);
            return [s] { FetchFlags(*s); };
          },
      .read =
          []() -> base::Result<std::string> {
            unleash::Client c(nullptr, "token", "http://127.0.0.1:1/", paths::UserPaths().GroupDir());
            std::string out;
            for (const char* name : {"Toggle0", "Toggle2", "Toggle30"}) {
              auto on = c.IsEnabled(base::Context::Background(), name);
              if (!on.ok()) return on.error();
              out += base::Sprintf("%s %v\n", name, *on);
            }
            return out;
          },
      .files = [] { return std::vector<std::string>{FlagCacheFile()}; },
  };
}

// The maker's signing key for this table: fixed, so that every child verifies what another signed.
constexpr const char* kSigningKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg76lS3eooc9rljg6+
YYPQJXleobUH3WawrZURrPIAMP+hRANCAATy3HrLa6ob665+kFGy7i5ewoasGWpr
6p5zoBXM4RV+rxFv5zJh/vB3ZxM6CpCf5oGLIcLU0OO6Qc7ukpyo/GXn
-----END PRIVATE KEY-----
)";

const std::string& InstallerBytes() {
  static const std::string bytes = [] {
    std::string b(16 << 10, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return b;
  }();
  return bytes;
}

std::string UpdateCache() { return *paths::AppData() + "/Temp/NorvakDesktopUpdates"; }
std::string PartialFile() { return UpdateCache() + "/Installer (110).exe"; }

// An update host in this process that answers ranges, as the real one does.
std::unique_ptr<httpclient::httptest::Server> UpdateHost() {
  auto s = httpclient::httptest::Server::Start([](const RecordedRequest& r) -> Reply {
    static const update::testing::SigningKey keys(kSigningKey);
    if (r.Target == "/Installer.exe.sig") return {200, {}, keys.Sign(InstallerBytes())};
    const std::string range = r.Header.Get("Range");
    if (range.starts_with("bytes=") && range.ends_with("-")) {
      const size_t from = std::stoul(range.substr(6));
      if (from >= InstallerBytes().size()) return {416, {}, ""};
      return {206,
              {{"Content-Range", base::Sprintf("bytes %d-%d/%d", from, InstallerBytes().size() - 1, InstallerBytes().size())}},
              InstallerBytes().substr(from)};
    }
    return {200, {}, InstallerBytes()};
  });
  if (!s.ok()) _exit(6);
  return std::move(*s);
}

base::Result<std::string> Download(httpclient::httptest::Server& host) {
  static const update::testing::SigningKey keys(kSigningKey);
  update::Downloader d(update::DownloaderOptions{.cacheDir = UpdateCache(), .publicKeyPEM = keys.PublicPEM()});
  update::State s;
  s.TargetUrl = host.URL() + "/Installer.exe";
  s.TargetBuild = "110";
  s.TargetLength = std::to_string(InstallerBytes().size());
  return d.DownloadInstaller(s, update::testing::Sha256Hex(InstallerBytes()));
}

StateWrite PartialInstaller() {
  return {
      .name = "partial installer in the update cache",
      .prepare = [] { std::filesystem::remove_all(UpdateCache()); },
      .begin =
          [] {
            std::shared_ptr<httpclient::httptest::Server> host = UpdateHost();
            return [host] {
              if (!Download(*host).ok()) _exit(7);
            };
          },
      // The next download continues whatever the cut left and ends with the whole, checked file.
      .read =
          []() -> base::Result<std::string> {
            auto host = UpdateHost();
            auto path = Download(*host);
            if (!path.ok()) return path.error();
            auto bytes = ReadBytes(*path);
            if (!bytes || *bytes != InstallerBytes()) return base::Error::New("the resumed installer is not the served one");
            return std::string("complete\n");
          },
      .files = [] { return std::vector<std::string>{PartialFile()}; },
      // Any prefix of the installer, which the next download continues.
      .acceptable =
          [](const State&, const State& seen, const State&) {
            const std::string label = PartialFile() + ":\n";
            if (seen.size() != 1 || !seen[0].starts_with(label)) return false;
            const std::string bytes = seen[0].substr(label.size());
            return bytes == "<absent>" ||
                   (bytes.size() <= InstallerBytes().size() && InstallerBytes().compare(0, bytes.size(), bytes) == 0);
          },
  };
}

}  // namespace

std::vector<StateWrite> UpdateWrites() { return {FlagCache(), PartialInstaller()}; }

}  // namespace norvak::crashsafety

namespace norvak::crashsafety {
namespace {

namespace modules = corehost::modules;

std::string ModulesHome() { return *paths::AppData() + "/modules-home"; }
std::string Plugin() { return ModulesHome() + "/cli-plugins/norvak-hello.exe"; }
std::string PluginScript(const std::string& version) {
  return "#!/bin/sh\necho '{\"Version\":\"" + version + "\"}'\n";
}

struct flagsOn : modules::FeatureChecker {
  bool IsEnabled(const base::Context&, const std::string&) override { return true; }
};
struct noSettings : modules::SettingsAccessor {
  base::Result<modules::Settings> GetSettings(const base::Context&) override { return modules::Settings{}; }
};
struct oneModule : modules::ManifestAccessor {
  base::Result<std::vector<modules::Module>> Get(const base::Context&) override {
    modules::Module m;
    m.Name = "hello";
    m.Version = "v1.2.0";
    m.Source.Image = "norvak/hello";
    m.Source.Digest = "sha256:" + std::string(64, 'a');
    return std::vector<modules::Module>{m};
  }
};
// The plug-in's version as its first line says, without running it.
struct scriptLister : modules::CliPluginLister {
  base::Result<std::vector<modules::InstalledPlugin>> ListPlugins() override {
    auto bytes = ReadBytes(Plugin());
    if (!bytes) return std::vector<modules::InstalledPlugin>{};
    auto at = bytes->find("\"Version\":\"");
    if (at == std::string::npos) return std::vector<modules::InstalledPlugin>{};
    at += 11;
    return std::vector<modules::InstalledPlugin>{{"hello", bytes->substr(at, bytes->find('"', at) - at)}};
  }
};
struct newImage : modules::utils::ImageExtractor {
  base::Error ExtractFromImage(const base::Context&, const std::string&, const std::string& os, const std::string&,
                               const std::string& dest) override {
    WriteBytes(dest + "/module-metadata.json", R"({"Content":[{"Name":"hello","Type":"cli-plugin"}]})");
    const std::string file =
        os == "linux" ? dest + "/cli-plugins/hello/linux/norvak-hello" : dest + "/cli-plugins/hello/windows/norvak-hello.exe";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    WriteBytes(file, PluginScript("v1.2.0"));
    std::filesystem::permissions(file, std::filesystem::perms(0755));
    return {};
  }
};
// A machine with WSL but no distribution, so the update links the plug-in into none.
struct noDistros : modules::WSLHelper {
  base::Result<windows::wsl::wsldistro::DistroMap> ListDistros(const base::Context&) override {
    return windows::wsl::wsldistro::DistroMap{};
  }
  base::Partial<std::string> RunCommand(const base::Context&, std::vector<std::string>) override {
    return {std::string(), base::Error::New("no distribution to run in")};
  }
};
// The new plug-in's metadata answer, without a child process per kill point.
struct metadataAnswer : modules::ShelloutExecutor {
  base::Partial<std::string> ExecWithContext(const base::Context&, const std::string&,
                                             const std::vector<std::string>&) override {
    return {std::string(R"({"Version":"v1.2.0"})"), base::Error()};
  }
};
struct nothing : modules::VersionsRepublisher, modules::Tracker {
  base::Error RepublishVersions(const base::Context&) override { return {}; }
  base::Error Track(const base::Context&, const std::string&, const std::map<std::string, base::json::Any>&) override {
    return {};
  }
};

std::shared_ptr<modules::Updater> ModulesUpdater() {
  const base::Context ctx;
  auto store = modules::NewRemoteStore(ctx, std::make_shared<oneModule>(), std::make_shared<flagsOn>(),
                                       std::make_shared<noSettings>(), std::make_shared<scriptLister>(),
                                       ModulesHome() + "/modules");
  auto quiet = std::make_shared<nothing>();
  modules::UpdaterDeps d;
  d.tracker = quiet;
  d.store = store;
  d.configFolder = ModulesHome();
  d.settingsAccessor = std::make_shared<noSettings>();
  d.versionsRepublisher = quiet;
  d.imageExtractor = std::make_shared<newImage>();
  d.shellout = std::make_shared<metadataAnswer>();
  d.wslHelper = std::make_shared<noDistros>();
  return modules::NewUpdater(std::move(d));
}

std::string Which(const std::optional<std::string>& bytes) {
  if (!bytes) return "absent";
  if (*bytes == PluginScript("v1.0.0")) return "old";
  if (*bytes == PluginScript("v1.2.0")) return "new";
  return "other";
}

State ModuleState() {
  const std::string folder = ModulesHome() + "/modules/hello";
  auto previous = modules::PreviousVersion(folder);
  const bool record = std::filesystem::exists(folder + "/module.json");
  return {"plugin " + Which(ReadBytes(Plugin())),
          "record " + (!record ? std::string("absent") : previous.ok() ? *previous : std::string("invalid")),
          "backup " + Which(ReadBytes(folder + "/backup/cli-plugins/norvak-hello.exe"))};
}

// A module's first update: the user's plug-in is kept as the backup and replaced by the
// module's, with module.json recording both.
StateWrite ModuleUpdate() {
  return {
      .name = "module.json and the plug-in swap of a module update",
      .prepare =
          [] {
            std::filesystem::remove_all(ModulesHome());
            std::filesystem::create_directories(ModulesHome() + "/cli-plugins");
            WriteBytes(Plugin(), PluginScript("v1.0.0"));
            std::filesystem::permissions(Plugin(), std::filesystem::perms(0755));
          },
      .begin =
          [] {
            std::shared_ptr<modules::Updater> updater = ModulesUpdater();
            return [updater] {
              if (updater->UpdateAll(base::Context::Background(), "test")) _exit(7);
            };
          },
      // A reset at the next start brings the user's plug-in back, whatever the cut left.
      .read =
          []() -> base::Result<std::string> {
            if (auto err = ModulesUpdater()->ResetAll(base::Context::Background(), "test")) return err;
            const std::string plugin = Which(ReadBytes(Plugin()));
            if (plugin != "old") return base::Errorf("after the reset the plug-in is %s", plugin);
            return std::string("reset to the user's plug-in\n");
          },
      .state = ModuleState,
      // The old plug-in or the new one; a record only with its backup; the new plug-in only
      // with its record.
      .acceptable =
          [](const State&, const State& seen, const State&) {
            if (seen.size() != 3) return false;
            const bool record = seen[1] == "record v1.0.0", backup = seen[2] == "backup old";
            if (seen[1] != "record absent" && !record) return false;
            if (record && !backup) return false;
            if (seen[0] == "plugin new") return record;
            return seen[0] == "plugin old";
          },
  };
}

}  // namespace

std::vector<StateWrite> ModuleWrites() { return {ModuleUpdate()}; }

}  // namespace norvak::crashsafety
