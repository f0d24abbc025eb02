/*
 * Fetches the toggles for a user from the flag service and keeps the last good answer both in
 * memory and in a JSON file. Public calls take the mutex and then work through private helpers
 * that expect it to be held. The in-memory map is filled lazily from the file, or replaced by a
 * successful fetch, which also rewrites the file. Listing either prefers the cache and asks the
 * service when that is empty or unreadable, or asks the service first and falls back to the cache.
 */
#include "common/cmd/corehost/internal/features/unleash/unleash.h"

#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "common/pkg/logger/logger.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::features::unleash {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("features/unleash");
  return l;
}

constexpr const char* kCacheFile = "unleash-v2-norvak-desktop.json";
constexpr const char* kLegacyCacheFile = "unleash-repo-schema-v1-Norvak Desktop.json";
// An answer is a few toggles: anything this large is not the service speaking.
constexpr size_t kMaxAnswer = 8 << 20;

// The JSON body of a fetch: the user's properties wrapped in one "context" member.
struct request {
  UserContext Context;
};
BOOST_DESCRIBE_STRUCT(request, (), (Context))
NORVAK_TAGS(request, {"Context", R"(json:"context")"})

struct answer {
  std::vector<Feature> Toggles;
};
BOOST_DESCRIBE_STRUCT(answer, (), (Toggles))
NORVAK_TAGS(answer, {"Toggles", R"(json:"toggles")"})

}  // namespace

UserContext MakeUserContext(const base::Context&, const std::string& appName, const std::string& userID,
                            const std::string& email, bool stage, const std::vector<std::string>& organisations,
                            const base::Result<std::string>& version) {
  UserContext u;
  u.UserId = userID;
  u.Environment = stage ? "staging" : "production";
  // An unreadable version does not stop the fetch: it is logged and sent as "unknown".
  if (version.ok()) {
    u.Version = *version;
  } else {
    log().Warnf("reading app version for user context: %v", version.error());
    u.Version = "unknown";
  }
  u.IsDogfoodUser = false;
  u.AppName = appName;
  u.Email = email;
  // Each name gets its own brackets, so {"a", "b"} becomes "[a][b]" and stays distinct from
  // {"ab"}, "[ab]". No organisations gives an empty string.
  for (const auto& org : organisations) u.Organizations += "[" + org + "]";
  return u;
}

base::Result<std::map<std::string, Feature>> ParseToggles(std::string_view body) {
  answer a;
  if (auto err = base::json::Unmarshal(body, a)) return err;
  std::map<std::string, Feature> out;
  // The key is copied by out[f.Name] before the assignment moves f, since std::move alone moves
  // nothing. Assigning, unlike insert, replaces an earlier entry.
  for (auto& f : a.Toggles) out[f.Name] = std::move(f);
  return out;
}

base::Result<std::map<std::string, Feature>> ParseCache(std::string_view data) {
  std::map<std::string, Feature> out;
  if (auto err = base::json::Unmarshal(data, out)) return err;
  return out;
}

Client::Client(std::shared_ptr<httpclient::RoundTripper> transport, std::string token, std::string url,
               std::string cacheDir)
    : token(std::move(token)), url(std::move(url)), cacheDir(std::move(cacheDir)) {
  client.Transport = std::move(transport);
}

std::string Client::CacheFile() const { return (std::filesystem::path(cacheDir) / kCacheFile).string(); }

// Loads the file once. An unset cache means not loaded yet, an empty map means loaded with nothing
// in it. After success the optional is set, which the callers rely on when they dereference it.
// The caller must hold m.
base::Error Client::initCache() {
  if (cache) return {};
  auto data = base::ReadFile(CacheFile());
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) {
      cache.emplace();
      return {};
    }
    // The cache stays unset here, so the next call reads the file again.
    return base::Errorf("opening cache file: %w", data.error());
  }
  auto parsed = ParseCache(*data);
  if (!parsed.ok()) {
    log().Info("cache file seems to be corrupted, removing it");
    std::error_code ec;
    // Removal is best effort: ec is ignored, and the client goes on with an empty map either way.
    std::filesystem::remove(CacheFile(), ec);
    cache.emplace();
    return {};
  }
  cache = std::move(*parsed);
  return {};
}

base::Result<bool> Client::IsEnabled(const base::Context&, const std::string& name) {
  std::lock_guard lock(m);
  if (auto err = initCache()) return base::Errorf("initializing cache: %w", err);
  auto it = cache->find(name);
  // A name the cache does not hold counts as off, not as an error.
  return it != cache->end() && it->second.Enabled;
}

base::Result<std::map<std::string, Feature>> Client::ListFeatures(const base::Context& ctx, const UserContext& user,
                                                                  bool cacheFirst) {
  // Held for the whole fetch, so IsEnabled waits until a running request ends. The mutex is not
  // recursive: the helpers must not call the public methods that lock it.
  std::lock_guard lock(m);
  return cacheFirst ? loadCacheThenRemote(ctx, user) : loadRemoteThenCache(ctx, user);
}

base::Result<std::map<std::string, Feature>> Client::loadFromRemote(const base::Context& ctx, const UserContext& user) {
  auto body = base::json::Marshal(request{user});
  if (!body.ok()) return base::Errorf("marshalling request: %w", body.error());
  auto req = httpclient::NewRequestWithContext(ctx, "POST", url, httpclient::StringBody(*body));
  if (!req.ok()) return base::Errorf("creating request: %w", req.error());
  log().Infof("fetching features from remote %v", url);
  (*req)->Header.Set("Authorization", token);
  auto resp = client.Do(*req);
  if (!resp.ok()) return base::Errorf("making request: %w", resp.error());
  // One byte above the limit is requested so that an answer of exactly 8388608 bytes passes while
  // a longer one shows itself as 8388609 and is refused below.
  auto data = httpclient::ReadAtMost(*(*resp)->Body, kMaxAnswer + 1);
  (*resp)->Body->Close().IgnoreError();  // read whole: nothing is left to lose
  if (!data.ok()) return base::Errorf("decoding response: %w", data.error());
  if (data->size() > kMaxAnswer) return base::Errorf("decoding response: answer larger than %d bytes", kMaxAnswer);
  // An error page may well decode as a document without toggles: it must not switch every
  // remote feature off and overwrite the cache.
  if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) {
    return base::Errorf("making request: unexpected status %s", (*resp)->Status);
  }
  auto toggles = ParseToggles(*data);
  if (!toggles.ok()) return base::Errorf("decoding response: %w", toggles.error());
  // Reached after the status and the parse have both passed, so a bad answer touches neither map
  // nor file. A failed write fails the fetch.
  auto err = persist(*toggles);
  if (err) return err;
  return std::move(*toggles);
}

base::Error Client::persist(std::map<std::string, Feature> features) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(cacheDir) / kLegacyCacheFile, ec);
  // Memory is updated before the file: if the write fails, a remote-first call still falls back to
  // these new toggles.
  cache = std::move(features);
  auto data = base::json::MarshalIndent(*cache, "", "  ");
  if (!data.ok()) return data.error();
  std::filesystem::create_directories(cacheDir, ec);
  return platform::atomicwriter::WriteFile(CacheFile(), *data, 0644);
}

base::Result<std::map<std::string, Feature>> Client::loadCacheThenRemote(const base::Context& ctx,
                                                                         const UserContext& user) {
  if (auto err = initCache()) {
    log().Infof("fetching features from cache failed, falling back to remote: %v", err);
  } else if (!cache->empty()) {
    // A filled cache ends the call without a request, so this path does not refresh old values.
    return *cache;
  } else {
    log().Info("cache is empty, fetching features from remote");
  }
  return loadFromRemote(ctx, user);
}

base::Result<std::map<std::string, Feature>> Client::loadRemoteThenCache(const base::Context& ctx,
                                                                         const UserContext& user) {
  auto remote = loadFromRemote(ctx, user);
  if (remote.ok()) return remote;
  log().Infof("fetching features from remote failed, falling back to cache: %v", remote.error());
  // With no cache file either, this yields an empty map and success, not the remote error.
  if (auto err = initCache()) return err;
  return *cache;
}

}  // namespace norvak::corehost::features::unleash
