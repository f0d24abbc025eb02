#include "buildplugin/driver/driver.h"

#include <algorithm>

#include "base/format.h"
#include "base/no_destructor.h"
#include "buildengine/api/services/control/client.h"
#include "buildengine/util/grpccall/grpccall.h"

namespace norvak::buildplugin::driver {

namespace {

// Filled at start-up and only read afterwards; the lock keeps a late registration safe anyway.
struct registry {
  std::mutex mu;
  std::map<std::string, FactoryPtr> factories;
};
registry& drivers() {
  static base::NoDestructor<registry> r;
  return *r;
}

std::vector<FactoryPtr> allFactories() {
  auto& r = drivers();
  std::lock_guard held(r.mu);
  std::vector<FactoryPtr> out;
  for (auto& [name, f] : r.factories) out.push_back(f);
  return out;
}

}  // namespace

std::string StatusString(Status s) {
  switch (s) {
    case Status::Inactive: return "inactive";
    case Status::Starting: return "starting";
    case Status::Running: return "running";
    case Status::Stopping: return "stopping";
    case Status::Stopped: return "stopped";
  }
  return "unknown";
}

void Register(FactoryPtr f) {
  auto& r = drivers();
  std::lock_guard held(r.mu);
  const std::string name = f->Name();
  r.factories[name] = std::move(f);
}

base::Result<FactoryPtr> GetFactory(const std::string& name, bool instanceRequired) {
  for (auto& f : allFactories()) {
    if (f->Name() != name) continue;
    if (instanceRequired && !f->AllowsInstances()) {
      return base::Errorf("additional instances of driver %q cannot be created", name);
    }
    return f;
  }
  return base::Errorf("failed to find driver %q", name);
}

base::Result<FactoryPtr> GetDefaultFactory(const base::Context& ctx, const std::string& endpoint, const APIClient& api,
                                           bool instanceRequired, const Headers& dialMeta) {
  std::vector<std::pair<int, FactoryPtr>> ranked;
  for (auto& f : allFactories()) {
    if (instanceRequired && !f->AllowsInstances()) continue;
    ranked.emplace_back(f->Priority(ctx, endpoint, api, dialMeta), f);
  }
  if (ranked.empty()) return base::Error::New("no drivers available");
  std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return ranked.front().second;
}

base::Result<std::shared_ptr<DriverHandle>> GetDriver(const base::Context& ctx, FactoryPtr f, const InitConfig& cfg) {
  if (!f) {
    auto def = GetDefaultFactory(ctx, cfg.EndpointAddr, cfg.NorvakAPI, false, cfg.DialMeta);
    if (!def.ok()) return def.error();
    f = *def;
  }
  auto d = f->New(ctx, cfg);
  if (!d.ok()) return d.error();
  return std::make_shared<DriverHandle>(std::move(*d));
}

base::Result<BuildClient> DriverHandle::Client(const base::Context& ctx,
                                               const std::vector<buildengine::client::ClientOptPtr>& opts) {
  std::call_once(clientOnce_, [&] {
    auto c = d_->Client(ctx, opts);
    if (c.ok()) {
      client_ = *c;
    } else {
      clientErr_ = c.error();
    }
  });
  if (clientErr_) return clientErr_;
  return client_;
}

bool DriverHandle::HistoryAPISupported(const base::Context& ctx) {
  std::call_once(historyOnce_, [&] {
    auto c = Client(ctx);
    if (!c.ok() || !*c) return;
    auto control = (*c)->ControlClient();
    buildengine::util::grpccall::callContext call(ctx);
    tavro::craftmill::v1::BuildHistoryRequest req;
    req.set_activeonly(true);
    req.set_ref("millctl-test-history-api-feature");
    req.set_earlyexit(true);
    auto stream = control->ListenBuildHistory(call.get(), req);
    if (!stream) return;
    tavro::craftmill::v1::BuildHistoryEvent ev;
    while (stream->Read(&ev)) {
    }
    // The stream's orderly end means the engine keeps history; any failure means it does not.
    historyAPISupported_ = stream->Finish().ok();
  });
  return historyAPISupported_;
}

base::Result<BuildClient> Boot(const base::Context& ctx, const base::Context& clientContext, DriverHandle& d,
                               util::progress::Writer* pw) {
  const Logger logger = pw ? util::progress::LoggerOf(*pw) : Logger([](util::progress::StatusPtr) {});
  for (int tries = 0;;) {
    auto info = d.driver().Info(ctx);
    if (!info.ok()) return info.error();
    ++tries;
    if (info->Status != Status::Running) {
      if (tries > 2) return base::Errorf("failed to bootstrap %T driver in attempts", &d);
      if (auto err = d.driver().Bootstrap(ctx, logger)) return err;
    }
    auto c = d.Client(clientContext);
    if (c.ok()) return *c;
    if (base::Is(c.error(), ErrNotRunning) && tries <= 2) continue;
    return c.error();
  }
}

std::string BuilderName(std::string_view name) { return std::string(kBuilderNamePrefix) + std::string(name); }

base::Result<std::string> ParseBuilderName(std::string_view name) {
  if (!name.starts_with(kBuilderNamePrefix)) {
    return base::Errorf("invalid builder name %q, must have %q prefix", name, kBuilderNamePrefix);
  }
  return std::string(name.substr(kBuilderNamePrefix.size()));
}

}  // namespace norvak::buildplugin::driver
