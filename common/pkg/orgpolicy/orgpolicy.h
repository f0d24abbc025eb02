// The registry access policy, downloaded without elevated rights: the registry service's web API
// names the signed-in user's organisations; the first allowed organisation the user belongs to
// gives its policy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::orgpolicy {

inline constexpr std::string_view kProductionHost = "hub.norvak.example";
inline constexpr std::string_view kStagingHost = "hub-stage.norvak.example";
// The makers' own organisation, whose policy comes from a local file for tests.
inline constexpr std::string_view kTestOrganisation = "norvaktestorg";

// The registry access policy as the service serves it.
struct Download {
  bool Enabled = false;
  base::Time RefreshAfter{};
  base::Time RefreshGracePeriodEnds{};
  base::Duration RefreshGracePeriodInterval{};
  std::vector<base::json::Any> Allowed;
};
BOOST_DESCRIBE_STRUCT(Download, (), (Enabled, RefreshAfter, RefreshGracePeriodEnds, RefreshGracePeriodInterval, Allowed))
NORVAK_TAGS(Download, {"Enabled", R"(json:"enabled")"}, {"RefreshAfter", R"(json:"refresh_after")"},
            {"RefreshGracePeriodEnds", R"(json:"refresh_grace_period_ends")"},
            {"RefreshGracePeriodInterval", R"(json:"refresh_grace_period_interval")"},
            {"Allowed", R"(json:"allowed")"})

// Refresh due 12 hours from now, grace ending 12 hours after that, grace interval 1 hour.
void SetDefaultTimes(Download& d);

struct UserOrg {
  std::string OrgName;
};
BOOST_DESCRIBE_STRUCT(UserOrg, (), (OrgName))

struct UserOrgsPayload {
  std::vector<UserOrg> Results;
};
BOOST_DESCRIBE_STRUCT(UserOrgsPayload, (), (Results))

class client {
 public:
  base::Result<Download> DownloadPolicy();

  std::string hubURL;
  std::optional<base::URL> proxy;
  std::string appVersion;
  std::string userID;
  std::string token;
  httpclient::Client http;
  // Decodes the answer to an authenticated GET of url into the destination.
  std::function<base::Error(const std::string& url, const std::function<base::Error(std::string_view)>& decode)>
      authget;

 private:
  base::Result<Download> downloadPolicy(const std::vector<std::string>& allowed);
};

client NewClient(bool staging, std::string app_version, std::string user_id, std::string token,
                 const base::URL& proxy);

}  // namespace norvak::orgpolicy
