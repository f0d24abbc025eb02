#include "common/cmd/corehost/internal/handlers/modules/modules.h"

#include "base/json_any.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::handlers::modules {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("modules");
  return l;
}

std::string userAgent(ipc::Session& s) { return s.Context().RequestHeader().Get("User-Agent"); }

}  // namespace

std::shared_ptr<Handler> Handler::NewHandler(std::shared_ptr<corehost::modules::Store> store,
                                             std::shared_ptr<corehost::modules::Updater> updater,
                                             std::shared_ptr<backend::Client> backendClient,
                                             std::shared_ptr<ipc::Events> events) {
  auto h = std::shared_ptr<Handler>(new Handler());
  h->events = std::move(events);
  h->backendClient = std::move(backendClient);
  h->store = std::move(store);
  h->updater = std::move(updater);
  return h;
}

ipc::HandlerFunc Handler::modulesEnabled(ipc::HandlerFunc next) {
  return [this, next](ipc::Session& s) -> base::Error {
    auto ctx = s.RequestContext();
    auto features = backendClient->GetFeatures(ctx);
    if (!features.ok() || !features->count("DesktopModules") || !features->at("DesktopModules").Enabled) {
      return s.Forbidden(base::Error::New("modules disabled, enable feature flag if you want to use them"));
    }
    auto flat = backendClient->GetFlatSettings(ctx);
    if (!flat.ok()) return s.Error(flat.error());
    if (auto it = flat->find("disableModulesUpdate");
        it != flat->end() && it->second.is_boolean() && it->second.get<bool>()) {
      return s.Forbidden(base::Error::New("modules disabled, change your app settings if you want to use them"));
    }
    return next(s);
  };
}

base::Error Handler::UpdateAllModules(const base::Context& ctx, const std::string& agent) {
  base::Error err = updater->UpdateAll(ctx, agent);
  if (!err) return {};
  if (auto reset = updater->ResetAll(ctx, agent)) log().Warnf("resetting modules after failed update: %v", reset);
  return err;
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  auto gate = [this](ipc::HandlerFunc next) { return modulesEnabled(std::move(next)); };
  const std::vector<ipc::InterceptorFunc> checks = {AllowHost, gate};
  return {
      {Method::GET, "/modules",
       [this](ipc::Session& s) -> base::Error {
         auto list = store->GetModuleList();
         if (!list.ok()) return s.Error(list.error());
         return s.JsonResponse(*list);
       },
       checks},
      {Method::GET, "/modules/updates",
       [this](ipc::Session& s) -> base::Error {
         auto updates = store->GetAvailableUpdates(s.RequestContext());
         if (!updates.ok()) return s.Error(updates.error());
         // No array is built when nothing is offered: the answer is null.
         if (updates->empty()) return s.JsonResponse(base::json::Any());
         return s.JsonResponse(*updates);
       },
       checks},
      {Method::GET, "/modules/updates/register", [this](ipc::Session& s) { return events->Stream(s); }, checks},
      {Method::POST, "/modules/refresh",
       [this](ipc::Session& s) -> base::Error {
         if (auto err = store->Refresh(s.RequestContext())) return s.Error(err);
         return s.OK();
       },
       checks},
      {Method::POST, "/modules/reset-updates",
       [this](ipc::Session& s) -> base::Error {
         if (auto err = updater->ResetAll(s.RequestContext(), userAgent(s))) return s.Error(err);
         return s.OK();
       },
       checks},
      {Method::POST, "/modules/apply-updates",
       [this](ipc::Session& s) -> base::Error {
         if (auto err = UpdateAllModules(s.RequestContext(), userAgent(s))) return s.Error(err);
         return s.OK();
       },
       checks},
  };
}

}  // namespace norvak::corehost::handlers::modules
