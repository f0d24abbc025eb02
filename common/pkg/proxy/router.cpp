#include "common/pkg/proxy/router.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/proxy/listing.h"
#include "common/pkg/proxy/proxy_log.h"

namespace norvak::proxy {

namespace {

const logger::ComponentLogger& Log() { return ProxyLog(); }

// The most of a request body the proxy reads whole to parse and rewrite: a container's
// configuration is kilobytes, and the parsed tree and its rewritten copy take several times it.
constexpr int64_t kMaxParsedBody = 16 << 20;

// A path template: literal text with variables "{name:regexp}" (any text the expression
// matches) or "{name}" (one path segment). It matches the whole path.
// The expression is compiled at the first path that starts with the literal text: three
// routers of some fifty templates each are built at every start, and compiling them all then
// cost some 7 % of the work before the backend first answered; most are never asked.
class Template {
 public:
  explicit Template(std::string_view t) {
    auto brace = t.find('{');
    prefix_ = std::string(t.substr(0, brace));
    if (brace == std::string_view::npos) return;
    std::string re = "^";
    for (size_t i = 0; i < t.size(); i++) {
      char c = t[i];
      if (c == '{') {
        size_t end = t.find('}', i);
        std::string_view var = t.substr(i + 1, end - i - 1);
        auto colon = var.find(':');
        re += colon == std::string_view::npos ? "[^/]+" : "(?:" + std::string(var.substr(colon + 1)) + ")";
        i = end;
        continue;
      }
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) re += '\\';
      re += c;
    }
    re += "$";
    lazy_ = std::make_shared<Lazy>();
    lazy_->pattern = std::move(re);
  }
  bool Match(std::string_view path) const {
    if (!lazy_) return path == prefix_;
    return path.starts_with(prefix_) && compiled().MatchString(path);
  }

 private:
  // Shared by the copies of a template (a parsed route is listed twice).
  struct Lazy {
    std::string pattern;
    std::once_flag once;
    std::optional<base::Regexp> re;
  };
  const base::Regexp& compiled() const {
    std::call_once(lazy_->once, [this] { lazy_->re.emplace(base::Regexp::MustCompile(lazy_->pattern)); });
    return *lazy_->re;
  }

  std::string prefix_;
  std::shared_ptr<Lazy> lazy_;
};

struct Route {
  Template tmpl;
  // Also matched under "/v{version:[0-9.]+}" in front of the template.
  bool versioned;
  Handler handler;
};

// Hands the created container's answer to usage tracking; the client gets the same bytes.
class ContainerCreateAnswer : public ResponseRewriter {
 public:
  explicit ContainerCreateAnswer(std::shared_ptr<UsageTracker> usage) : usage_(std::move(usage)) {}
  base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse& resp, Body body) override {
    if (resp.StatusCode < 200 || resp.StatusCode > 299) return body;
    std::string bytes = ReadAnswer(*body);
    usage_->CompleteContainerCreated(sent, bytes);
    return EngineBytes(std::move(bytes));
  }

 private:
  std::shared_ptr<UsageTracker> usage_;
};

class PingHandler : public HandleHTTPer {
 public:
  base::Error HandleHTTP(ResponseWriter&, Request&) override { return {}; }
};

Handler withError(std::shared_ptr<HandleHTTPer> h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (auto err = h->HandleHTTP(w, r)) {
      Log().Warnf("Proxy error handling %q: %v", AnonymizeURL(r.RequestURI), err);
      w.WriteHeader(500);
    }
  };
}

class Router {
 public:
  Router(const base::Context& ctx, RouterConfig cfg)
      : cfg_(std::move(cfg)),
        usage_(std::make_shared<UsageTracker>(cfg_.UsageListener, cfg_.Dialer ? cfg_.Dialer->TargetEngine() : "")) {
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
  }

  void addRoutes(std::string path, std::shared_ptr<HandleHTTPer> h) {
    routes_.push_back(Route{Template(path), true, withError(std::move(h))});
  }
  void addRoute(std::string path, std::shared_ptr<HandleHTTPer> h) {
    routes_.push_back(Route{Template(path), false, withError(std::move(h))});
  }
  // A route whose body is read whole (by the usage tracker too, ahead of the route).
  void addParsedRoutes(std::string path, std::shared_ptr<HandleHTTPer> h) {
    parsed_.emplace_back(path);
    addRoutes(std::move(path), std::move(h));
  }

  std::shared_ptr<HandleHTTPer> pass(std::shared_ptr<RequestRewriter> rw = nullptr, bool cancellable = false,
                                     std::shared_ptr<ResponseRewriter> answer = nullptr) {
    PassthroughOptions o;
    o.requestRewriter = std::move(rw);
    o.responseRewriter = std::move(answer);
    o.cancellable = cancellable;
    // A request the engine may keep open and cut from its side leaves nothing to keep.
    if (!cancellable) o.idle = cfg_.KeptEngineConnections;
    return NewPassthrough(cfg_.Dialer, std::move(o));
  }

  void Build() {
    addRoute("/desktop-diagnostics/ping", std::make_shared<PingHandler>());
    addParsedRoutes("/containers/create",
                    pass(NewContainerCreateRewriter({.MountRewriters = cfg_.MountRewriters,
                                                     .MountApprover = cfg_.MountApprover,
                                                     .PortsRewriter = cfg_.PortsRewriter,
                                                     .RuntimeRewriter = cfg_.RuntimeRewriter,
                                                     .LabelsInjectors = cfg_.LabelsInjectors}),
                         false, std::make_shared<ContainerCreateAnswer>(usage_)));
    addParsedRoutes("/services/create", pass(NewServiceCreateRewriter(cfg_.MountRewriters, cfg_.MountApprover)));
    addParsedRoutes("/services/{name:.*}/update",
                    pass(NewServiceCreateRewriter(cfg_.MountRewriters, cfg_.MountApprover)));
    addParsedRoutes("/volumes/create", pass(NewVolumeCreateRewriter(cfg_.MountRewriters, cfg_.MountApprover)));
    // The engine's own API names host folders too; its creates pass the same chain.
    for (std::string p : {"/libpod/containers/create", "/libpod/pods/create"})
      addParsedRoutes(p, pass(NewLibpodCreateRewriter(cfg_.MountRewriters, cfg_.MountApprover)));
    addParsedRoutes("/libpod/volumes/create",
                    pass(NewLibpodVolumeCreateRewriter(cfg_.MountRewriters, cfg_.MountApprover)));
    {
      auto start = std::make_shared<StartRewriter>(StartRewriterConfig{cfg_.Dialer, cfg_.VolumeApprovers,
                                                                       cfg_.VolumeSharers, cfg_.PortApprover, usage_});
      addRoutes("/containers/{name:.*}/start", pass(start, false, start));
      // The engine's own client starts what it runs through the engine's own API: its
      // containers' volumes and published ports are approved the same way.
      addRoutes("/libpod/containers/{name:.*}/start", pass(start, false, start));
    }
    addRoutes("/containers/json",
              pass(nullptr, false,
                   NewContainerPsRewriter(NewContainerFilter(cfg_.GetSettings), cfg_.ExposedPortLister)));
    addRoutes("/containers/{name:.*}/json", pass(nullptr, false, NewContainerInspectRewriter(cfg_.ExposedPortLister)));
    if (cfg_.Versions) addRoutes("/version", pass(nullptr, false, NewVersionRewriter(*cfg_.Versions)));
    addRoutes("/info", pass(nullptr, false, NewSystemInfoRewriter(cfg_.CliApiEndpoint)));
    addRoutes("/images/json", pass(nullptr, false, NewImageLsRewriter(NewImageFilter())));
    if (cfg_.ImageLoadApprover) addRoutes("/images/load", pass(cfg_.ImageLoadApprover));
    {
      PassthroughOptions o;
      o.streamResponseRewriter = NewEventsRewriter(cfg_.GetSettings);
      o.cancellable = true;
      addRoutes("/events", NewPassthrough(cfg_.Dialer, std::move(o)));
    }
    for (std::string p : {"/build", "/build/prune", "/containers/prune", "/containers/{name:.*}/archive",
                          "/containers/{name:.*}/exec", "/containers/{name:.*}/logs", "/containers/{name:.*}/stats",
                          "/containers/{name:.*}/wait", "/exec/{name:.*}/start", "/images/create", "/images/get",
                          "/images/prune", "/images/{name:.*}/push", "/networks/prune", "/plugins/pull",
                          "/plugins/{name:.*}/push", "/plugins/{name:.*}/upgrade", "/services/{id}/logs", "/session",
                          "/system/df", "/tasks/{id}/logs", "/volumes/prune"}) {
      std::shared_ptr<RequestRewriter> rw;
      if (p == "/build" || p == "/build/prune") rw = cfg_.BuildApprover;
      if (p == "/images/create") rw = cfg_.PullApprover;
      addRoutes(p, pass(rw, true));
    }
    addRoutes("/volumes/{name:.*}", pass(nullptr, false, NewVolumeInspectRewriter()));
    addRoute("/{any:.*}", pass());

    // The first middleware added runs first.
    Handler h = [this](ResponseWriter& w, Request& r) { Dispatch(w, r); };
    std::vector<Middleware> mws;
    mws.push_back([this](Handler next) { return usage_->Middleware(std::move(next)); });
    if (cfg_.RouteLocker) mws.push_back([this](Handler next) { return LockWait(std::move(next)); });
    if (cfg_.OfflineCacher) mws.push_back(cfg_.OfflineCacher);
    mws.push_back([this](Handler next) { return Notify(std::move(next)); });
    for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
    chain_ = std::move(h);
  }

  void Serve(ResponseWriter& w, Request& r) {
    std::string clean = CleanPath(r.Path);
    if (clean != r.Path) {
      w.header().Set("Location", r.RawQuery.empty() ? clean : clean + "?" + r.RawQuery);
      w.WriteHeader(301);
      return;
    }
    auto unversioned = Unversioned(r.Path);
    for (const auto& t : parsed_) {
      if (t.Match(r.Path) || (unversioned && t.Match(*unversioned))) {
        LimitBody(r, kMaxParsedBody);
        break;
      }
    }
    chain_(w, r);
  }

  void Stop() {
    cancel_();
    if (cfg_.KeptEngineConnections) cfg_.KeptEngineConnections->Close();
  }

 private:
  void Dispatch(ResponseWriter& w, Request& r) {
    auto unversioned = Unversioned(r.Path);
    for (const auto& route : routes_) {
      if (route.tmpl.Match(r.Path) || (route.versioned && unversioned && route.tmpl.Match(*unversioned))) {
        route.handler(w, r);
        return;
      }
    }
  }

  Handler LockWait(Handler next) {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (ctx_.IsDone()) return;
      if (cfg_.RouteLocker->IsLocked() && (r.Path.ends_with("/start") || r.Path.ends_with("/session")) &&
          !cfg_.RouteLocker->WaitUntilUnlocked(r.Ctx)) {
        w.Abort();  // the server stops: the held request goes unanswered
        return;
      }
      next(w, r);
    };
  }

  Handler Notify(Handler next) {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (ctx_.IsDone()) return;
      if (r.Path.starts_with("/exp/vND4.40")) return next(w, r);
      std::string ua = r.Header.Get("User-Agent");
      if (r.Path.ends_with("/events")) return next(w, r);
      if (r.Path == "/grpc") {
        if (r.Header.Get("X-Norvak-Desktop-Idle") != "background" && cfg_.OnTimedActivity) {
          base::Duration d = std::chrono::seconds(cfg_.GetSettings ? cfg_.GetSettings().AutoPauseTimedActivitySeconds : 0);
          if (auto err = cfg_.OnTimedActivity->Notify(base::Context::Background(), d, ua + " " + r.Path))
            Log().Warnf("OnTimedActivity: %v", err);
        }
        return next(w, r);
      }
      // Requests come in origin form, so the URL names no host.
      const std::string host;
      auto notify = [&](bool start) {
        std::lock_guard l(m_);
        for (const auto& l : cfg_.OnAPICalls) {
          base::Error err = start ? l->ApiCallStart(ctx_, r.Method, host, r.Path, r.RawQuery, ua)
                                  : l->ApiCallStop(ctx_, r.Method, host, r.Path, r.RawQuery, ua);
          if (err) Log().Warnf(start ? "OnAPICallStart: %v" : "OnAPICallStop: %v", err);
        }
      };
      notify(true);
      struct StopOnExit {
        std::function<void(bool)> fn;
        ~StopOnExit() { fn(false); }
      } stop{notify};
      next(w, r);
    };
  }

  RouterConfig cfg_;
  std::shared_ptr<UsageTracker> usage_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex m_;
  std::vector<Route> routes_;
  // The templates of the routes that parse their bodies.
  std::vector<Template> parsed_;
  Handler chain_;
};

}  // namespace

std::optional<std::string_view> Unversioned(std::string_view path) {
  if (!path.starts_with("/v")) return std::nullopt;
  size_t i = 2;
  while (i < path.size() && ((path[i] >= '0' && path[i] <= '9') || path[i] == '.')) i++;
  if (i == 2 || i >= path.size() || path[i] != '/') return std::nullopt;
  return path.substr(i);
}

const logger::ComponentLogger& ProxyLog() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("apiproxy"));
  return *log;
}

std::pair<Handler, base::CancelFunc> NewRouter(const base::Context& ctx, RouterConfig cfg) {
  auto router = std::make_shared<Router>(ctx, std::move(cfg));
  router->Build();
  return {[router](ResponseWriter& w, Request& r) { router->Serve(w, r); }, [router] { router->Stop(); }};
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) out.append("/").append(s);
  if (out.empty()) out = "/";
  // Kept as the router's cleaning does, so "/containers/" is not bounced to "/containers".
  if (trailing && out != "/") out += "/";
  return out;
}

}  // namespace norvak::proxy
