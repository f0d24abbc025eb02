// How the cloud driver proves the user's identity to the remote build service: the user's stored
// registry credentials exchanged for short-lived bearer tokens, and the retrying HTTP client its
// requests go through.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::buildplugin::driver::cloud {

// The remote build service's token-service name, the "service" of every token request.
inline constexpr std::string_view kTokenServiceName = "cloud.norvak.io";

// Each token fetch has this long in all, whatever its callers wait.
inline constexpr base::Duration kFetchDeadline = std::chrono::seconds(60);

// The builder token, fetched at most once a minute; a failed fetch is kept for the minute too.
// One fetch runs at a time, on a task of its own under its own deadline: a caller waits for it
// only as long as its own context lets it, and a caller that gives up leaves the fetch, and the
// others waiting for it, alone.
class tokenSource {
 public:
  using Fetch = std::function<base::Result<std::string>(const base::Context& ctx)>;
  using Clock = std::function<base::Time()>;
  explicit tokenSource(Fetch fetch, Clock clock = base::Now, base::Duration deadline = kFetchDeadline)
      : fetch_(std::move(fetch)), clock_(std::move(clock)), deadline_(deadline) {}
  ~tokenSource();
  tokenSource(const tokenSource&) = delete;
  tokenSource& operator=(const tokenSource&) = delete;

  base::Result<std::string> operator()(const base::Context& ctx);

 private:
  Fetch fetch_;
  Clock clock_;
  base::Duration deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string token_;
  base::Error err_;
  base::Time lastRefresh_{};
  bool fetched_ = false;   // a fetch has ended since the last refresh started
  bool fetching_ = false;  // a fetch runs
  std::thread task_;
  base::Context taskCtx_;
  base::CancelFunc stopTask_;
};

// The user name and the secret (the identity token when one is stored, else the password) of
// the command line's stored credentials for entry; empty texts when there are none.
base::Result<std::pair<std::string, std::string>> getUserCreds(const std::string& entry);

// The builder's access token from the token service at baseURL.
base::Result<std::string> login(const base::Context& ctx, const std::string& entry, const std::string& baseURL,
                                const std::string& builder);

// The account token from the account service at baseURL.
base::Result<std::string> fetchHubToken(const base::Context& ctx, const std::string& entry, const std::string& baseURL);

// The "access_token" of a token answer; none when the answer has none.
base::Result<std::string> decodeTokenAnswer(std::string_view body);

// Sends requests again when they fail without an answer or with 429, 0 or a status of 500 and
// above but 501: at most 6 attempts, waiting 100 ms doubled each time up to 10 s, or what a
// Retry-After of 429 and 503 says. Each wait ends with the request's context.
class retryingClient {
 public:
  explicit retryingClient(std::shared_ptr<httpclient::RoundTripper> transport = nullptr);
  // makeRequest gives a fresh request for each attempt (a body is read once).
  base::Result<httpclient::ResponsePtr> Do(const std::function<base::Result<httpclient::RequestPtr>()>& makeRequest);

  base::Duration waitMin = std::chrono::milliseconds(100);
  base::Duration waitMax = std::chrono::seconds(10);
  int retryMax = 5;

 private:
  httpclient::Client client_;
};

}  // namespace norvak::buildplugin::driver::cloud
