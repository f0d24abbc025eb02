/*
 * Talks to the experiments service: Variant fetches and caches a user's variant, Track posts an
 * event. Both build a request under the caller's context, take a status outside 200 to 299 as an
 * error and wrap failures with the step that failed. Only Variant uses the cache and its mutex;
 * Track neither locks nor remembers anything.
 */
#include "common/cmd/corehost/internal/experiments/vwo/vwo.h"

#include "base/format.h"
#include "base/json.h"
#include "base/url.h"

namespace norvak::corehost::experiments::vwo {
namespace {

// A variant is a handful of variables: anything this large is not the service speaking.
constexpr size_t kMaxAnswer = 4 << 20;

base::Error statusError(const httpclient::Response& r) { return base::Errorf("unexpected status %s", r.Status); }

}  // namespace

base::Result<Feature> ParseFeature(std::string_view body) {
  Feature f;
  if (auto err = base::json::Unmarshal(body, f)) return err;
  return f;
}

Client::Client(std::string baseURL, std::shared_ptr<httpclient::RoundTripper> transport) : baseURL(std::move(baseURL)) {
  client.Transport = std::move(transport);
  client.Timeout = std::chrono::seconds(30);
}

base::Result<Feature> Client::Variant(const base::Context& ctx, const std::string& name, const std::string& userID,
                                      const std::map<std::string, std::string>& attributes) {
  // Held across the request too, so a second caller with the same question waits and then finds
  // the answer in the cache.
  std::lock_guard lock(m);
  base::json::Any attrs = base::json::Any::object();
  for (const auto& [k, v] : attributes) attrs[k] = v;
  // A JSON array keeps the parts apart, so different triples cannot run together into one key. An
  // example is ["onboarding","uid-1",{"email":"","userID":"uid-1"}]; the map's sorted order keeps
  // equal attributes equal.
  auto key = base::json::Marshal(base::json::Any::array({name, userID, attrs}));
  if (!key.ok()) return base::Errorf("marshalling key: %w", key.error());
  if (auto it = cache.find(*key); it != cache.end()) return it->second;

  base::Values query;
  for (const auto& [k, v] : attributes) query[k] = {v};
  // The name is one path segment of the service's: escaped, it cannot reach another path.
  const std::string url = baseURL + "/experiments/" + base::PathEscape(name) + "?" + base::EncodeValues(query);
  auto fetch = [&]() -> base::Result<Feature> {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", url);
    if (!req.ok()) return req.error();
    auto resp = client.Do(*req);
    if (!resp.ok()) return resp.error();
    auto body = httpclient::ReadAtMost(*(*resp)->Body, kMaxAnswer);
    (*resp)->Body->Close().IgnoreError();  // read whole: nothing is left to lose
    // Tested before the read's own error, so a bad status is reported even when its body could not
    // be read.
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) return statusError(**resp);
    if (!body.ok()) return body.error();
    return ParseFeature(*body);
  };
  auto got = fetch();
  if (!got.ok()) return base::Errorf("getting variant: %w", got.error());
  // Reached on success only: after a failure the next call asks the service again.
  cache[*key] = *got;
  return got;
}

base::Error Client::Track(const base::Context& ctx, const std::string& name,
                          const std::map<std::string, base::json::Any>& properties) {
  auto send = [&]() -> base::Error {
    auto body = base::json::Marshal(properties);
    if (!body.ok()) return body.error();
    auto req = httpclient::NewRequestWithContext(ctx, "POST", baseURL + "/track/" + base::PathEscape(name),
                                                 httpclient::StringBody(*body));
    if (!req.ok()) return req.error();
    (*req)->Header.Set("Content-Type", "application/json");
    auto resp = client.Do(*req);
    if (!resp.ok()) return resp.error();
    (*resp)->Body->Close().IgnoreError();  // only the status counts
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) return statusError(**resp);
    return {};
  };
  // The lambda gathers the failures of encoding, request and status, so that they get their common
  // prefix in one place.
  if (auto err = send()) return base::Errorf("tracking event: %w", err);
  return {};
}

}  // namespace norvak::corehost::experiments::vwo
