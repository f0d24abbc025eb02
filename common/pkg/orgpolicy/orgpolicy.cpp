/*
 * Works out which registry access policy applies to the signed-in user. DownloadPolicy reads the
 * allowed organisations from the machine's registry.json; if there are none, it returns a disabled
 * policy with default times and makes no request. Otherwise downloadPolicy fetches the user's
 * organisations, picks one that is allowed and fetches its policy. Both requests go through
 * authget, which adds the user's credentials and hands the body to a decoder given by the caller.
 */
#include "common/pkg/orgpolicy/orgpolicy.h"

#include <algorithm>

#include "base/format.h"
#include "common/pkg/accessmanagement/accessmanagement.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::orgpolicy {

namespace {

// The most that is read of one answer's body: 16 << 20 is 16,777,216 bytes, or 16 MiB.
constexpr size_t kMaxBody = 16 << 20;

// The process logger, without a component name.
const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log(logger::ProcessLogger());
  return log;
}

base::Result<std::string> MachineFile(std::string_view name) { return paths::ProgramData("NorvakDesktop", name); }

base::Result<Download> overridePolicyForTest() {
  base::Result<std::string> path = MachineFile("access.json." + std::string(kTestOrganisation));
  if (!path.ok()) return path.error();
  base::Result<std::string> data = jsonutil::ReadBytes(*path);
  if (!data.ok()) return base::Errorf("reading %s: %w", *path, data.error());
  Download d;
  if (base::Error err = base::json::Unmarshal(*data, d)) return base::Errorf("unmarshalling %s: %w", *path, err);
  Log().Info("replacing policy with test policy");
  return d;
}

}  // namespace

void SetDefaultTimes(Download& d) {
  // Called at 08:00, this gives a refresh at 20:00 and a grace end at 08:00 the next day.
  // RefreshAfter has to be set first, because the grace end is counted from it.
  d.RefreshAfter = base::Now() + std::chrono::hours(12);
  d.RefreshGracePeriodEnds = d.RefreshAfter + std::chrono::hours(12);
  d.RefreshGracePeriodInterval = std::chrono::hours(1);
}

client NewClient(bool staging, std::string app_version, std::string user_id, std::string token,
                 const base::URL& proxy) {
  client c;
  c.hubURL = "https://" + std::string(staging ? kStagingHost : kProductionHost);
  c.appVersion = std::move(app_version);
  c.userID = std::move(user_id);
  c.token = std::move(token);
  // An empty host means no proxy: the proxy field stays unset and http keeps the transport it came
  // with.
  if (!proxy.Host.empty()) {
    c.proxy = proxy;
    auto transport = std::make_shared<httpclient::Transport>();
    transport->Proxy = httpclient::ProxyURL(proxy);
    c.http.Transport = transport;
  }
  return c;
}

base::Result<Download> client::DownloadPolicy() {
  // An authget set before the first call is kept, so the HTTP exchange can be replaced. The
  // default one reads the token, the IDs and http through this at each request, so later changes
  // to those fields take effect.
  if (!authget) {
    authget = [this](const std::string& url, const std::function<base::Error(std::string_view)>& decode) -> base::Error {
      base::Result<httpclient::RequestPtr> req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", url);
      if (!req.ok()) return req.error();
      (*req)->Header.Set("User-Agent", appVersion);
      (*req)->Header.Set("X-Norvak-Desktop-ID", userID);
      (*req)->Header.Set("Authorization", "Bearer " + token);
      Log().Infof("HTTP GET %s", url);
      base::Result<httpclient::ResponsePtr> resp = http.Do(*req);
      if (!resp.ok()) return resp.error();
      // The body is read before the status is looked at because the error for a failed status
      // quotes it. A read error therefore wins over a bad status.
      base::Result<std::string> body = httpclient::ReadAtMost(*(*resp)->Body, kMaxBody);
      (*resp)->Body->Close().IgnoreError();
      if (!body.ok()) return body.error();
      if ((*resp)->StatusCode == 404) return base::Error::New("HTTP 404");
      if ((*resp)->StatusCode != 200) return base::Errorf("HTTP GET %s: %d: %s", url, (*resp)->StatusCode, *body);
      return decode(*body);
    };
  }
  base::Result<std::string> registry = MachineFile("registry.json");
  if (!registry.ok()) return registry.error();
  base::Result<std::vector<std::string>> allowed = accessmanagement::GetAllowedOrgs(*registry);
  if (!allowed.ok()) return allowed.error();
  if (allowed->empty()) {
    Log().Info("registry access policy is disabled: no organisation is allowed");
    Download d;
    SetDefaultTimes(d);
    return d;
  }
  return downloadPolicy(*allowed);
}

base::Result<Download> client::downloadPolicy(const std::vector<std::string>& allowed) {
  const std::string orgs_url = base::Sprintf("%s/v2/user/orgs/?page_size=999", hubURL);
  UserOrgsPayload orgs;
  if (base::Error err = authget(orgs_url, [&](std::string_view b) { return base::json::Unmarshal(b, orgs); })) {
    return base::Errorf("downloading %s: %w", orgs_url, err);
  }
  std::vector<std::string> names;
  for (const UserOrg& o : orgs.Results) names.push_back(o.OrgName);
  // The search runs over the allowed list, not the user's list, so the order in registry.json
  // decides: with y, x allowed and a user in x and y, y is chosen. Names must match exactly, case
  // included.
  auto it = std::find_if(allowed.begin(), allowed.end(), [&](const std::string& org) {
    return std::find(names.begin(), names.end(), org) != names.end();
  });
  if (it == allowed.end()) return base::Errorf("user not in allowed orgs: %v", names);
  // The local file is used only if the test organisation is the sole allowed entry, and only after
  // the service has confirmed the user's membership.
  if (allowed.size() == 1 && allowed[0] == kTestOrganisation) return overridePolicyForTest();
  const std::string policy_url = base::Sprintf("%s/v2/orgs/%s/settings/vetgate/policy", hubURL, base::PathEscape(*it));
  Download d;
  if (base::Error err = authget(policy_url, [&](std::string_view b) { return base::json::Unmarshal(b, d); })) {
    return base::Errorf("downloading %s: %w", policy_url, err);
  }
  Log().Info("registry access policy downloaded");
  return d;
}

}  // namespace norvak::orgpolicy
