#include "common/cmd/corehost/internal/systemproxy/hubproxy.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/pkg/socketforward/proxy.h"

namespace norvak::corehost::systemproxy {

struct tokenAnswer {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(tokenAnswer, (), (token))

namespace {

// The system's own images as published in the maker's namespace.
constexpr std::array<std::string_view, 11> kHubRepositories = {
    "desktop-storage-provisioner", "desktop-tunnelry-controller", "desktop-kubernetes",
    "etcd",                        "coredns",                     "pause",
    "kube-apiserver",              "kube-controller-manager",     "kube-scheduler",
    "kube-proxy",                  "desktop-debug-service",
};

// Failures that no later attempt can cure.
bool permanent(const base::Error& err) {
  const std::string text = err.Message();
  for (std::string_view marker : {"stopped after 10 redirects", "unsupported protocol scheme", "invalid header",
                                  "certificate verify failed", "certificate is not trusted"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<base::Duration> retryAfter(const httpclient::Response& r) {
  if (r.StatusCode != 429 && r.StatusCode != 503) return std::nullopt;
  std::string v = r.Header.Get("Retry-After");
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size() || seconds < 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

class retryingClient {
 public:
  retryingClient(const HubOptions& o) : o_(o), client_(o.client ? *o.client : Client()) {}

  // `make` builds each attempt's request anew.
  base::Result<httpclient::ResponsePtr> Do(const base::Context& ctx,
                                           const std::function<base::Result<httpclient::RequestPtr>()>& make) {
    base::Duration wait = o_.firstWait;
    for (int attempt = 0;; attempt++) {
      auto req = make();
      if (!req.ok()) return req.error();
      auto res = client_.Do(*req);
      std::optional<base::Duration> asked;
      bool again;
      if (!res.ok()) {
        again = !ctx.IsDone() && !permanent(res.error());
      } else {
        int code = (*res)->StatusCode;
        again = code == 429 || (code >= 500 && code != 501);
        asked = retryAfter(**res);
      }
      if (!again) return res;
      if (attempt == o_.retries) {
        if (!res.ok()) return base::Errorf("giving up after %d attempt(s): %w", attempt + 1, res.error());
        (*res)->Body->Close().IgnoreError();  // the status is what is reported
        return base::Errorf("giving up after %d attempt(s): %s %s", attempt + 1, (*req)->Method, (*res)->Status);
      }
      if (res.ok()) (*res)->Body->Close().IgnoreError();  // an answer to retry is not read
      if (ctx.WaitFor(asked ? std::min(*asked, o_.maxWait) : wait)) return ctx.Err();
      wait = std::min(wait * 2, o_.maxWait);
    }
  }

 private:
  const HubOptions& o_;
  const httpclient::Client& client_;
};

base::Result<std::string> getAnonymousToken(const base::Context& ctx, retryingClient& client, const HubOptions& o,
                                            const registryRequest& r) {
  std::string url = o.tokenService + "?service=" + base::QueryEscape(o.service) +
                    "&scope=" + base::QueryEscape(base::Sprintf("repository:%s/%s:pull", r.namespace_, r.repo));
  auto res = client.Do(ctx, [&] { return httpclient::NewRequestWithContext(ctx, "GET", url); });
  if (!res.ok()) return base::Wrap(res.error(), "fetching anonymous token");
  auto body = httpclient::ReadAll(*(*res)->Body);
  (*res)->Body->Close().IgnoreError();  // read whole: nothing is left to lose
  if (!body.ok()) return base::Wrap(body.error(), "reading HTTP response body");
  return parseTokenAnswer(*body);
}

void proxyToHub(const base::Context& ctx, inProgressRequest& req, const HubOptions& o, const registryRequest& r) {
  retryingClient client(o);
  const std::string upstream = o.registry + req.url.Path;
  auto first = httpclient::NewRequestWithContext(ctx, req.method, upstream);
  if (!first.ok()) {
    req.replyErr(500, base::Wrap(first.error(), "creating request"));
    return;
  }
  const std::string what = base::Sprintf("hubproxy %s %s", req.method, upstream);
  Log().Infof("%s", what);
  auto token = getAnonymousToken(ctx, client, o, r);
  if (!token.ok()) {
    req.replyErr(500, base::Wrap(token.error(), "getting token"));
    return;
  }
  auto make = [&]() -> base::Result<httpclient::RequestPtr> {
    auto up = httpclient::NewRequestWithContext(ctx, req.method, upstream);
    if (!up.ok()) return up.error();
    for (const auto& [k, values] : req.header.entries()) {
      if (k == "Host") continue;
      for (const auto& v : values) (*up)->Header.Add(k, v);
    }
    (*up)->Header.Add("Authorization", "Bearer " + *token);
    return up;
  };
  auto res = client.Do(ctx, make);
  if (!res.ok()) {
    req.replyErr(500, base::Wrap(res.error(), "client.Do"));
    return;
  }
  auto& resp = **res;
  // The body goes on as the transport decoded it, ended by the connection's close.
  std::string head = base::Sprintf("%s %s\r\n", resp.Proto, resp.Status);
  for (const auto& [k, values] : resp.Header.entries()) {
    if (k == "Transfer-Encoding") continue;
    if (k == "Content-Length" && resp.Uncompressed) continue;
    for (const auto& v : values) head += k + ": " + v + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (auto n = req.c->Write(head.data(), head.size()); !n.ok()) {
    Log().Warnf("%s: writing response: %v", what, n.error());
    resp.Body->Close().IgnoreError();  // the answer has already failed and been logged
    return;
  }
  char buf[32 * 1024];
  base::Error copyErr;
  for (;;) {
    auto n = resp.Body->Read(buf, sizeof buf);
    if (!n.ok()) {
      if (!base::Is(n.error(), base::ErrEOF)) copyErr = n.error();
      break;
    }
    if (auto w = req.c->Write(buf, *n); !w.ok()) {
      copyErr = w.error();
      break;
    }
  }
  resp.Body->Close().IgnoreError();  // the copy's outcome is what is reported
  if (copyErr) {
    Log().Warnf("%s: copying body: %v", what, copyErr);
  } else {
    Log().Infof("%s: body streaming OK", what);
  }
}

// One request of a connection, which ends after it.
Server::Handler hubHandler(HubOptions o) {
  return [o = std::make_shared<HubOptions>(std::move(o))](const base::Context& ctx, inProgressRequest& req) {
    if (auto e = req.readRequest()) {
      req.replyErr(400, base::Wrap(e, "reading request"));
    } else if (req.url.Path == "/" || req.url.Path == "/v2/") {
      req.replyOK();
    } else if (auto r = registryRequestFromPath(req.url.Path); !r.ok()) {
      req.replyErr(404, r.error());
    } else {
      proxyToHub(ctx, req, *o, *r);
    }
    return base::Error();
  };
}

}  // namespace

base::Result<std::string> parseTokenAnswer(std::string_view body) {
  tokenAnswer answer;
  if (base::Error e = base::json::Unmarshal(body, answer)) {
    return base::Errorf("unmarshalling JSON response: %s: %w", body.substr(0, 1024), e);
  }
  if (answer.token.empty()) return base::Error::New("failed to fetch anonymous token");
  return answer.token;
}

base::Result<registryRequest> registryRequestFromPath(std::string_view path) {
  if (!path.starts_with("/v2/")) return base::Error::New("unsupported path");
  std::vector<std::string> parts = base::Split(path.substr(4), "/");
  if (parts.size() < 3) return base::Error::New("unsupported path");
  if (parts[0] != kHubNamespace) return base::Error::New("unsupported namespace");
  if (std::find(kHubRepositories.begin(), kHubRepositories.end(), parts[1]) == kHubRepositories.end()) {
    return base::Error::New("unsupported repository");
  }
  return registryRequest{parts[0], parts[1]};
}

base::Error ServeHubProxy(const base::Context& ctx, netconn::Listener& l, Server& server, HubOptions options) {
  base::Error err = server.serve(ctx, l, clientHost, false, hubHandler(std::move(options)));
  Log().Infof("hubproxy: stopping because %v", err ? err : ctx.Err());
  return err;
}

void StartHubProxy(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, Server& server,
                   Server::Finish finish, HubOptions options) {
  server.start(
      ctx, std::move(l), clientHost, false,
      [ctx, finish = std::move(finish)](base::Error err) {
        Log().Infof("hubproxy: stopping because %v", err ? err : ctx.Err());
        finish(std::move(err));
      },
      hubHandler(std::move(options)));
}

}  // namespace norvak::corehost::systemproxy
