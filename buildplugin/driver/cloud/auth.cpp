#include "buildplugin/driver/cloud/auth.h"

#include <iostream>

#include "base/atoi.h"
#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "buildengine/util/tracing/tracing.h"
#include "cli/config/config.h"
#include "cli/config/configfile/configfile.h"

namespace norvak::buildplugin::driver::cloud {

namespace {

struct tokenAnswer {
  std::string AccessToken;
};
BOOST_DESCRIBE_STRUCT(tokenAnswer, (), (AccessToken))
NORVAK_TAGS(tokenAnswer, {"AccessToken", R"(json:"access_token")"})

// What a refusal's message shows of its body.
constexpr size_t kBodyShown = 255;

// The answer's token; the body is closed.
base::Result<std::string> decodeToken(httpclient::Response& resp) {
  auto body = httpclient::ReadAtMost(*resp.Body, 64 << 10);  // a token answer is small
  resp.Body->Close().IgnoreError();  // read whole
  if (!body.ok()) return body.error();
  return decodeTokenAnswer(*body);
}

std::string refusalBody(httpclient::Response& resp) {
  auto head = httpclient::ReadAtMost(*resp.Body, kBodyShown);
  resp.Body->Close().IgnoreError();  // only its start is shown
  return head.ok() ? *head : "";
}

bool retryableFailure(const base::Error& err) {
  const std::string m = err.Message();
  for (const char* final : {"stopped after", "unsupported protocol scheme", "invalid header", "certificate"}) {
    if (m.find(final) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> decodeTokenAnswer(std::string_view body) {
  tokenAnswer t;
  if (auto err = base::json::Unmarshal(body, t)) return err;
  return t.AccessToken;
}

tokenSource::~tokenSource() {
  if (stopTask_) stopTask_();
  if (task_.joinable()) task_.join();
}

base::Result<std::string> tokenSource::operator()(const base::Context& ctx) {
  std::unique_lock held(mu_);
  const base::Time now = clock_();
  const bool stale = lastRefresh_ == base::Time{} || now - lastRefresh_ > std::chrono::seconds(60);
  if (stale && !fetching_) {
    // The time is taken before the fetch, so a failure is kept for the minute as well.
    lastRefresh_ = now;
    fetching_ = true;
    fetched_ = false;
    if (task_.joinable()) task_.join();  // the last fetch has ended: fetching_ was clear
    std::tie(taskCtx_, stopTask_) = base::WithTimeout(base::Context::Background(), deadline_);
    task_ = std::thread([this, fctx = taskCtx_] {
      auto r = fetch_(fctx);
      std::lock_guard done(mu_);
      token_ = r.ok() ? *r : std::string();
      err_ = r.ok() ? base::Error() : r.error();
      fetching_ = false;
      fetched_ = true;
      cv_.notify_all();
    });
  }
  if (!fetching_) {
    if (err_) return err_;
    return token_;
  }
  // The wait ends with the caller's context; the fetch goes on for the others.
  auto wake = base::AfterFuncScoped(ctx, [this] {
    std::lock_guard woken(mu_);
    cv_.notify_all();
  });
  cv_.wait(held, [&] { return !fetching_ || ctx.Err(); });
  base::Result<std::string> out = fetching_ ? base::Result<std::string>(ctx.Cause())
                                  : err_     ? base::Result<std::string>(err_)
                                             : base::Result<std::string>(token_);
  held.unlock();  // stopping the wake-up waits for it, and it takes the lock
  return out;
}

base::Result<std::pair<std::string, std::string>> getUserCreds(const std::string& entry) {
  auto cfg = cli::config::LoadDefaultConfigFile(std::cerr);
  auto [ac, err] = cfg.GetAuthConfig(entry);
  if (err) return base::Wrap(err, "get auth config");
  return std::pair{ac.Username, ac.IdentityToken.empty() ? ac.Password : ac.IdentityToken};
}

base::Result<std::string> login(const base::Context& ctx, const std::string& entry, const std::string& baseURL,
                                const std::string& builder) {
  auto creds = getUserCreds(entry);
  if (!creds.ok()) return base::Wrap(creds.error(), "get user credentials");
  const std::string url = baseURL + "/token?service=" + std::string(kTokenServiceName) +
                          "&scope=" + base::Sprintf("builder:%s:build", builder);
  retryingClient c;
  auto resp = c.Do([&]() -> base::Result<httpclient::RequestPtr> {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", url);
    if (!req.ok()) return base::Wrap(req.error(), "failed to create request");
    (*req)->Header.Set("Authorization", "Basic " + base::Base64Encode(creds->first + ":" + creds->second));
    return req;
  });
  if (!resp.ok()) {
    if (resp.error().Message().starts_with("failed to create request")) return resp.error();
    return base::Wrap(resp.error(), "failed to get token");
  }
  auto& r = **resp;
  if (r.StatusCode != 200) {
    const std::string trace = r.Header.Get("x-trace-id");
    return base::Errorf("got %s. Trace ID: %s. Response body: %s", r.Status, trace, refusalBody(r));
  }
  auto token = decodeToken(r);
  if (!token.ok()) return base::Wrap(token.error(), "failed to decode token");
  return token;
}

base::Result<std::string> fetchHubToken(const base::Context& ctx, const std::string& entry,
                                        const std::string& baseURL) {
  auto creds = getUserCreds(entry);
  if (!creds.ok()) return base::Wrap(creds.error(), "get user credentials");
  auto quoted = [](const std::string& s) { return base::json::Marshal(s).value_or("\"\""); };
  const std::string body = "{\"identifier\": " + quoted(creds->first) + ", \"secret\": " + quoted(creds->second) + "}";
  retryingClient c;
  auto resp = c.Do([&]() -> base::Result<httpclient::RequestPtr> {
    auto req = httpclient::NewRequestWithContext(ctx, "POST", baseURL + "/v2/auth/token", httpclient::StringBody(body));
    if (!req.ok()) return base::Wrap(req.error(), "create request");
    (*req)->ContentLength = static_cast<int64_t>(body.size());
    (*req)->Header.Set("Content-Type", "application/json");
    return req;
  });
  if (!resp.ok()) return base::Wrap(resp.error(), "get token");
  auto& r = **resp;
  if (r.StatusCode != 200) {
    const std::string trace = r.Header.Get("x-trace-id");
    return base::Errorf("failed to get token, got: %s. Trace ID: %s. Response body: %s", r.Status, trace,
                        refusalBody(r));
  }
  auto token = decodeToken(r);
  if (!token.ok()) return base::Wrap(token.error(), "decode token");
  return token;
}

retryingClient::retryingClient(std::shared_ptr<httpclient::RoundTripper> transport) {
  // The services see the trace a request belongs to.
  client_.Transport = buildengine::util::tracing::NewTransport(std::move(transport));
}

base::Result<httpclient::ResponsePtr> retryingClient::Do(
    const std::function<base::Result<httpclient::RequestPtr>()>& makeRequest) {
  base::Error last;
  std::string method, url;
  for (int attempt = 0;; ++attempt) {
    auto req = makeRequest();
    if (!req.ok()) return req.error();
    method = (*req)->Method;
    url = (*req)->URL.String();
    const base::Context& ctx = (*req)->Ctx;
    auto resp = client_.Do(*req);
    base::Duration wait = waitMin * (1LL << std::min(attempt, 20));
    if (wait > waitMax) wait = waitMax;
    if (resp.ok()) {
      const int code = (*resp)->StatusCode;
      const bool retry = code == 429 || code == 0 || (code >= 500 && code != 501);
      if (!retry) return resp;
      if (code == 429 || code == 503) {
        if (auto secs = base::Atoi<int64_t>((*resp)->Header.Get("Retry-After")); secs.ok() && *secs >= 0) {
          wait = std::chrono::seconds(*secs);
        }
      }
      last = base::Errorf("unexpected HTTP status %s", (*resp)->Status);
      (*resp)->Body->Close().IgnoreError();  // another attempt follows; this answer is dropped
    } else {
      if (!retryableFailure(resp.error()) || ctx.Err()) return resp.error();
      last = resp.error();
    }
    if (attempt >= retryMax) break;
    auto [pause, cancel] = base::WithTimeout(ctx, wait);
    pause.Wait();
    cancel();
    if (ctx.Err()) return ctx.Cause();
  }
  return base::Wrap(last, base::Sprintf("%s %s giving up after %d attempt(s)", method, url, retryMax + 1));
}

}  // namespace norvak::buildplugin::driver::cloud
