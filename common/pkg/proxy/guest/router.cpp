/*
 * Builds the three routers as ordered lists of path templates, each paired with a passthrough to
 * the engine that may carry a request or an answer step. A request first waits on the lock if its
 * path calls for it, is redirected if the path is not clean, and then goes to the first template
 * that matches, so specific routes must come before the catch-all. The container create is the
 * longest path: CreateRewriter chains secrets, mounts, runtime and labels, and takes from
 * PinningMountApprover the image approved for that same Request object.
 */
#include "common/pkg/proxy/guest/router.h"

#include <string_view>
#include <utility>

#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/proxy/jsonedit.h"
#include "common/pkg/proxy/router.h"
#include "common/pkg/proxy/start.h"

namespace norvak::proxy::guest {

namespace {

using jsonedit::Value;

// Paths whose answers may stream for long; their engine connection is half-closed when the
// client goes away.
constexpr std::string_view kLongRunning[] = {
    "/build",          "/build/prune",          "/containers/prune",       "/containers/{name:.*}/archive",
    "/containers/{name:.*}/exec", "/containers/{name:.*}/logs", "/containers/{name:.*}/stats",
    "/containers/{name:.*}/wait", "/exec/{name:.*}/start", "/images/create", "/images/get", "/images/prune",
    "/images/{name:.*}/push", "/networks/prune", "/plugins/pull", "/plugins/{name:.*}/push",
    "/plugins/{name:.*}/upgrade", "/services/{id}/logs", "/session", "/system/df", "/tasks/{id}/logs",
    "/volumes/prune"};

// Whether path matches a template whose variables are "{x:.*}" (any text) or "{x}" (one
// non-empty segment).
bool MatchTemplate(std::string_view tmpl, std::string_view path) {
  // Literal characters are compared one by one; at a variable each length is tried, shortest
  // first, with the rest of the template matched from there. So "/containers/{name:.*}/json"
  // accepts "/containers/a/b/json" with the name "a/b", while "/tasks/{id}/logs" refuses
  // "/tasks/a/b/logs" because the scan stops at the slash. A template must close each brace it
  // opens.
  if (tmpl.empty()) return path.empty();
  if (tmpl.front() != '{') {
    return !path.empty() && path.front() == tmpl.front() && MatchTemplate(tmpl.substr(1), path.substr(1));
  }
  size_t end = tmpl.find('}');
  std::string_view var = tmpl.substr(1, end - 1);
  std::string_view rest = tmpl.substr(end + 1);
  const bool any = var.ends_with(":.*");
  for (size_t n = any ? 0 : 1; n <= path.size(); n++) {
    if (!any && path[n - 1] == '/') break;
    if (MatchTemplate(rest, path.substr(n))) return true;
  }
  return false;
}

// With versioned set, the template is tried on the path as sent and on the path without its API
// version; otherwise only on the path as sent.
struct Route {
  std::string tmpl;
  bool versioned;
  Handler handler;
};

// Collects routes in the order of matching. They share one dialer and, except for cancellable
// ones, one set of idle engine connections.
class Routes {
 public:
  // idle: engine connections kept open for later requests without a body; 0 for none.
  explicit Routes(std::shared_ptr<proxy::Dialer> dialer, size_t idle = 0)
      : dialer_(std::move(dialer)), idle_(idle > 0 ? std::make_shared<IdleEngineConns>(idle) : nullptr) {}

  void addRoutes(std::string_view tmpl, std::shared_ptr<HandleHTTPer> h) { add(tmpl, true, std::move(h)); }
  void addRoute(std::string_view tmpl, std::shared_ptr<HandleHTTPer> h) { add(tmpl, false, std::move(h)); }

  std::shared_ptr<HandleHTTPer> pass(std::shared_ptr<RequestRewriter> rw = nullptr, bool cancellable = false,
                                     std::shared_ptr<ResponseRewriter> answer = nullptr) const {
    PassthroughOptions o;
    o.requestRewriter = std::move(rw);
    o.responseRewriter = std::move(answer);
    o.cancellable = cancellable;
    // A request the engine may keep open and cut from its side leaves nothing to keep.
    if (!cancellable) o.idle = idle_;
    return NewPassthrough(dialer_, std::move(o));
  }

  // The router over the routes in their order, behind the lock wait when there is a lock.
  Handler Build(std::shared_ptr<lock::Handler> locker) && {
    // Build empties the object it is called on: routes_ moves into the handler, which owns it from
    // then on. When no template matches, nothing is written, so each router has to end with a
    // "/{any:.*}" route.
    Handler h = [routes = std::move(routes_)](ResponseWriter& w, Request& r) {
      // "//containers/create" or "/a/../containers/create" must meet the same route as the
      // plain path: the client is sent to the clean path instead.
      std::string clean = CleanPath(r.Path);
      if (clean != r.Path) {
        w.header().Set("Location", r.RawQuery.empty() ? clean : clean + "?" + r.RawQuery);
        w.WriteHeader(301);
        return;
      }
      auto unversioned = Unversioned(r.Path);
      for (const auto& route : routes) {
        if (MatchTemplate(route.tmpl, r.Path) ||
            (route.versioned && unversioned && MatchTemplate(route.tmpl, *unversioned))) {
          route.handler(w, r);
          return;
        }
      }
    };
    if (!locker) return h;
    return [locker = std::move(locker), h = std::move(h)](ResponseWriter& w, Request& r) {
      // Tested by suffix, so versioned paths wait as well, and so does "/exec/{name}/start", not
      // only container starts. Other requests pass while the lock is held.
      if (locker->IsLocked() &&
          (r.Path.ends_with("/start") || r.Path.ends_with("/session") || r.Path.ends_with("/build")) &&
          !locker->WaitUntilUnlocked(r.Ctx)) {
        w.Abort();  // the server stops: the held request goes unanswered
        return;
      }
      h(w, r);
    };
  }

 private:
  void add(std::string_view tmpl, bool versioned, std::shared_ptr<HandleHTTPer> h) {
    routes_.push_back(Route{std::string(tmpl), versioned, [h = std::move(h)](ResponseWriter& w, Request& r) {
                              if (auto err = h->HandleHTTP(w, r)) {
                                logger::Component("apiproxy").Warnf("Proxy error handling %q: %v",
                                                                    AnonymizeURL(r.RequestURI), err);
                                w.WriteHeader(500);
                              }
                            }});
  }

  std::shared_ptr<proxy::Dialer> dialer_;
  std::shared_ptr<IdleEngineConns> idle_;
  std::vector<Route> routes_;
};

// Answers 200 without contacting the engine, so it shows only that the proxy itself is serving.
class PingHandler : public HandleHTTPer {
 public:
  base::Error HandleHTTP(ResponseWriter& w, Request&) override {
    w.WriteHeader(200);
    return {};
  }
};

// The runtime choice and the pinned image, applied to the create body after the core's
// rewriting.
base::Error RewriteCreateBody(Request& r, RuntimeRewriter* runtime, const std::optional<std::string>& image) {
  if (!runtime && !image) return {};
  // Reading uses up r.Body, so both successful ways out below must put a body back with
  // ReplaceBody.
  auto body = httpclient::ReadAll(*r.Body);
  if (!body.ok()) return body.error();
  auto parsed = Value::Parse(*body);
  if (!parsed.ok() || !parsed->IsObject()) {
    // Not a container configuration: the engine refuses it; nothing to choose for it.
    ReplaceBody(r, std::move(*body));
    return {};
  }
  Value& doc = *parsed;
  if (image) doc.SetField("Image", Value::String(*image));
  if (runtime) {
    // Only Runtime, Privileged, Labels and Env are copied into these structures, and only Runtime
    // and added Env entries are copied back. A RuntimeRewriter that reads another field sees its
    // default, and a change to any other field is lost.
    container::HostConfig hc;
    container::Config cfg;
    const Value* hcv = doc.Field("HostConfig");
    if (hcv && hcv->IsObject()) {
      if (const Value* v = hcv->Field("Runtime"); v && v->IsString()) hc.Runtime = v->Str();
      if (const Value* v = hcv->Field("Privileged")) hc.Privileged = v->BoolValue();
    }
    if (const Value* labels = doc.Field("Labels"); labels && labels->IsObject()) {
      cfg.Labels.emplace();
      for (const auto& m : labels->Members())
        if (m.value.IsString()) (*cfg.Labels)[m.key] = m.value.Str();
    }
    const Value* env = doc.Field("Env");
    const size_t envBefore = env && env->IsArray() ? env->Size() : 0;
    if (env && env->IsArray()) {
      cfg.Env.emplace();
      // One entry is pushed for each element, whatever its kind, so that indexes stay aligned:
      // with two entries before the rewriter and three after it, only index 2 is new.
      for (size_t i = 0; i < env->Size(); i++) cfg.Env->push_back(env->At(i).Str());
    }
    const std::string runtimeBefore = hc.Runtime;
    runtime->RewriteRuntime(r, hc, cfg);
    if (hc.Runtime != runtimeBefore) doc.ObjectField("HostConfig").SetField("Runtime", Value::String(hc.Runtime));
    if (cfg.Env && cfg.Env->size() > envBefore) {
      // env is a const view, so the field is looked up again for writing; a missing or non-array
      // Env is first replaced by an empty array.
      Value* out = doc.Field("Env");
      if (!out || !out->IsArray()) out = &doc.SetField("Env", Value::Array());
      for (size_t i = envBefore; i < cfg.Env->size(); i++) out->Push(Value::String((*cfg.Env)[i]));
    }
  }
  // A document without edits goes on as the bytes that were read, not as a new encoding of them.
  ReplaceBody(r, doc.Dirty() ? doc.Serialize() : std::move(*body));
  return {};
}

// The container create: secrets, the core's mount rewriting and approval, ports, the runtime
// (with the image the approver pinned), then the labels.
class CreateRewriter : public RequestRewriter {
 public:
  // Passing false for withApproval, as the CRI shim does, leaves only the mount rewriters and the
  // runtime. The cast gives null when the approver is absent or does not pin images, and the Image
  // field then stays as sent.
  CreateRewriter(const RouterConfig& cfg, bool withApproval)
      : secrets_(withApproval ? cfg.SecretRewriter : nullptr),
        runtime_(cfg.RuntimeRewriter),
        pinner_(withApproval ? std::dynamic_pointer_cast<ImagePinner>(cfg.MountApprover) : nullptr) {
    CreateRewriterConfig core;
    core.MountRewriters = cfg.MountRewriters;
    if (withApproval) {
      core.MountApprover = cfg.MountApprover;
      core.PortsRewriter = cfg.PortsRewriter;
      // Labels get a rewriter of their own instead of going into core, so that they are applied
      // after the runtime step.
      if (!cfg.LabelsInjectors.empty()) {
        CreateRewriterConfig labels;
        labels.LabelsInjectors = cfg.LabelsInjectors;
        labels_ = NewContainerCreateRewriter(std::move(labels));
      }
    }
    core_ = NewContainerCreateRewriter(std::move(core));
  }

  base::Error RequestRewrite(Request& r) override {
    if (secrets_) {
      if (auto err = secrets_->RequestRewrite(r)) return err;
    }
    base::Error err = core_->RequestRewrite(r);
    // Taken whatever happened, so that no pin outlives its request.
    std::optional<std::string> image = pinner_ ? pinner_->TakePinnedImage(r) : std::nullopt;
    if (err) return err;
    if (auto err = RewriteCreateBody(r, runtime_.get(), image)) return err;
    return labels_ ? labels_->RequestRewrite(r) : base::Error{};
  }

 private:
  std::shared_ptr<RequestRewriter> secrets_;
  std::shared_ptr<guest::RuntimeRewriter> runtime_;
  std::shared_ptr<ImagePinner> pinner_;
  std::shared_ptr<RequestRewriter> core_;
  std::shared_ptr<RequestRewriter> labels_;
};

}  // namespace

base::Error PinningMountApprover::Approve(const base::Context& ctx, const MountApproval& a) {
  // Only container creates name an image; volumes and services mount nothing of the engine's.
  if (!a.Config || !a.Req) return {};
  // A failed read refuses the create instead of skipping the check.
  auto on = cfg_.IsolationEnabled(ctx);
  if (!on.ok()) return on.error();
  if (!*on) return {};
  if (cfg_.TrustedCaller && cfg_.TrustedCaller(*a.Req)) return {};
  std::string image;
  if (const Value* v = a.Config->Field("Image"); v && v->IsString()) image = v->Str();
  std::vector<std::string> sources;
  sources.reserve(a.Mounts.size());
  for (const auto& m : a.Mounts) sources.push_back(m.Source);
  // IsAllowed takes image by reference and may rewrite it. Only a changed name becomes a pin; for
  // an unchanged one TakePinnedImage answers nothing and the create body keeps its own.
  const std::string asked = image;
  if (auto err = cfg_.IsAllowed(image, sources)) return err;
  if (image != asked) {
    std::lock_guard l(mu_);
    // Keyed by the address of the Request, which a later request could reuse: CreateRewriter must
    // take the pin before this one ends.
    pinned_[a.Req] = image;
  }
  return {};
}

// Finding and erasing under one lock makes a pin usable only once.
std::optional<std::string> PinningMountApprover::TakePinnedImage(const Request& r) {
  std::lock_guard l(mu_);
  auto it = pinned_.find(&r);
  if (it == pinned_.end()) return std::nullopt;
  std::string image = std::move(it->second);
  pinned_.erase(it);
  return image;
}

std::shared_ptr<PinningMountApprover> NewSealcellMountApprover(
    SealcellGetter isolationEnabled, std::shared_ptr<sealcell::mount_approver::MountApprover> approver,
    TrustedCallerFunc trustedCaller) {
  PinningMountApproverConfig cfg;
  cfg.IsolationEnabled = std::move(isolationEnabled);
  cfg.TrustedCaller = std::move(trustedCaller);
  // The function shares ownership of approver and passes image on by reference, so that a pinned
  // name gets back to Approve.
  cfg.IsAllowed = [approver = std::move(approver)](std::string& image, const std::vector<std::string>& sources) {
    std::vector<sealcell::mount_approver::Mount> mounts;
    mounts.reserve(sources.size());
    for (const auto& s : sources) mounts.push_back({s});
    return approver->IsAllowed(image, mounts);
  };
  return std::make_shared<PinningMountApprover>(std::move(cfg));
}

Handler NewRouterGuest(RouterConfig cfg) {
  Routes routes(cfg.Dialer, cfg.IdleEngineConnections);
  routes.addRoute("/desktop-diagnostics/ping", std::make_shared<PingHandler>());
  routes.addRoutes("/containers/create", routes.pass(std::make_shared<CreateRewriter>(cfg, true)));
  // Matches single containers only: the list at "/containers/json" has no segment between the
  // slashes and falls to the catch-all.
  routes.addRoutes("/containers/{name:.*}/json", routes.pass(nullptr, false, std::make_shared<secretsMountRewriter>()));
  routes.addRoutes("/services/create", routes.pass(NewServiceCreateRewriter(cfg.MountRewriters, cfg.MountApprover)));
  // Every other form that names a bind source passes the VM's own mount checks too.
  if (!cfg.MountRewriters.empty()) {
    routes.addRoutes("/volumes/create", routes.pass(NewVolumeCreateRewriter(cfg.MountRewriters, nullptr)));
    for (std::string_view p : {"/libpod/containers/create", "/libpod/pods/create"})
      routes.addRoutes(p, routes.pass(NewLibpodCreateRewriter(cfg.MountRewriters, nullptr)));
    routes.addRoutes("/libpod/volumes/create", routes.pass(NewLibpodVolumeCreateRewriter(cfg.MountRewriters, nullptr)));
    // The engine resolves a bind's source as it starts the container, not at the create.
    auto start = NewStartBindGuard(cfg.Dialer, cfg.MountRewriters);
    for (std::string_view p : {"/containers/{name:.*}/start", "/libpod/containers/{name:.*}/start"})
      routes.addRoutes(p, routes.pass(start));
  }
  if (cfg.ImageLoadApprover) routes.addRoutes("/images/load", routes.pass(cfg.ImageLoadApprover));
  routes.addRoutes("/events", routes.pass(nullptr, true));
  for (std::string_view p : kLongRunning) {
    std::shared_ptr<RequestRewriter> rw;
    // kLongRunning also serves the CRI shim's router, so the approver is tied to these two paths
    // here; a null one leaves them plain passthroughs.
    if (p == "/build" || p == "/build/prune") rw = cfg.BuildApprover;
    routes.addRoutes(p, routes.pass(rw, true));
  }
  // Has to stay last, since it matches any path that starts with a slash, versioned or not.
  routes.addRoute("/{any:.*}", routes.pass());
  return std::move(routes).Build(cfg.RouteLocker);
}

// One route takes all paths as cancellable, so none needs listing as long-running, and no idle
// engine connections are kept.
Handler NewRouterGuestContainerNorvakSocket(RouterConfig cfg) {
  Routes routes(cfg.Dialer);
  if (cfg.NorvakSocketCmdApprover)
    routes.addRoutes("/{any:.*}", routes.pass(cfg.NorvakSocketCmdApprover, true));
  else
    routes.addRoute("/{any:.*}", routes.pass(nullptr, true));
  return std::move(routes).Build(cfg.RouteLocker);
}

// Only creates are rewritten here, by the mount rewriters and the runtime choice; approvals,
// secrets, labels and the hiding of secret mounts belong to the main router.
Handler NewRouterGuestCriNorvakdSocket(RouterConfig cfg) {
  Routes routes(cfg.Dialer);
  routes.addRoutes("/containers/create", routes.pass(std::make_shared<CreateRewriter>(cfg, false)));
  routes.addRoutes("/events", routes.pass(nullptr, true));
  for (std::string_view p : kLongRunning) routes.addRoutes(p, routes.pass(nullptr, true));
  routes.addRoute("/{any:.*}", routes.pass());
  return std::move(routes).Build(cfg.RouteLocker);
}

}  // namespace norvak::proxy::guest
