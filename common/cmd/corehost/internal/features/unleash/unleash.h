// The remote flag service's client: the toggles that apply to this user and installation, one
// POST per fetch, and the last good answer kept in a cache file so that the next start has
// values before the network answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::features::unleash {

struct Variant {
  std::string VariantName;
  // The service names a toggle without a variant "disabled": that is no variant.
  std::string Name() const { return VariantName == "disabled" ? "" : VariantName; }
  bool operator==(const Variant&) const = default;
};
BOOST_DESCRIBE_STRUCT(Variant, (), (VariantName))
NORVAK_TAGS(Variant, {"VariantName", R"(json:"name")"})

struct Feature {
  std::string Name;
  bool Enabled = false;
  unleash::Variant Variant;
  bool operator==(const Feature&) const = default;
};
BOOST_DESCRIBE_STRUCT(Feature, (), (Name, Enabled, Variant))
NORVAK_TAGS(Feature, {"Name", R"(json:"name")"}, {"Enabled", R"(json:"enabled")"}, {"Variant", R"(json:"variant")"})

// The targeting properties sent with each fetch, in the service's member order.
struct UserContext {
  std::string UserId;
  std::string Environment;
  std::string Version;
  bool IsDogfoodUser = false;
  std::string AppName;
  std::string Email;
  std::string Organizations;
  bool operator==(const UserContext&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserContext, (),
                      (UserId, Environment, Version, IsDogfoodUser, AppName, Email, Organizations))
NORVAK_TAGS(UserContext, {"UserId", R"(json:"userId")"}, {"Environment", R"(json:"environment")"},
            {"Version", R"(json:"version")"}, {"IsDogfoodUser", R"(json:"isDogfoodUser")"},
            {"AppName", R"(json:"appName")"}, {"Email", R"(json:"email")"},
            {"Organizations", R"(json:"organizations")"})

// `version` is the application version, or the error that kept it from being read.
UserContext MakeUserContext(const base::Context& ctx, const std::string& appName, const std::string& userID,
                            const std::string& email, bool stage, const std::vector<std::string>& organisations,
                            const base::Result<std::string>& version);

// The service's answer: its toggles by name (a later toggle of one name wins). An answer that
// is not the toggles document fails.
base::Result<std::map<std::string, Feature>> ParseToggles(std::string_view body);
// The cache file's content.
base::Result<std::map<std::string, Feature>> ParseCache(std::string_view data);

class Client {
 public:
  // `cacheDir` holds the cache file; `transport` null: the default transport.
  Client(std::shared_ptr<::norvak::httpclient::RoundTripper> transport, std::string token, std::string url,
         std::string cacheDir);

  // From the cache only: never goes to the network.
  base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& name);
  base::Result<std::map<std::string, Feature>> ListFeatures(const base::Context& ctx, const UserContext& user,
                                                            bool cacheFirst);

  std::string CacheFile() const;

 private:
  base::Error initCache();
  base::Result<std::map<std::string, Feature>> loadFromRemote(const base::Context& ctx, const UserContext& user);
  base::Error persist(std::map<std::string, Feature> features);
  base::Result<std::map<std::string, Feature>> loadCacheThenRemote(const base::Context& ctx, const UserContext& user);
  base::Result<std::map<std::string, Feature>> loadRemoteThenCache(const base::Context& ctx, const UserContext& user);

  ::norvak::httpclient::Client client;
  std::string token;
  std::string url;
  std::string cacheDir;
  std::optional<std::map<std::string, Feature>> cache;
  std::mutex m;
};

}  // namespace norvak::corehost::features::unleash
