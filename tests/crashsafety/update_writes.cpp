// The remote flags' cache file, written whole after each fetch, and a partial installer in the
// update cache folder, which the next download continues.

#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/features/unleash/unleash.h"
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
