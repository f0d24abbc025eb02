#include "common/cmd/corehost/internal/handlers/registryaccess/registryaccess.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/registryaccess/policy.h"

namespace norvak::corehost::handlers::registryaccess {

Handler::Handler(std::shared_ptr<corehost::registryaccess::Updater> updater, std::function<std::string()> tunnelryCIDR)
    : updater_(std::move(updater)), tunnelryCIDR_(std::move(tunnelryCIDR)) {}

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/registry/access",
           [this](ipc::Session& s) { return s.JsonResponse(GetRegistryAccess(s.RequestContext())); },
           {AllowAny}}};
}

backend::registryaccess::Policy Handler::GetRegistryAccess(const base::Context&) {
  const auto d = corehost::registryaccess::Get(tunnelryCIDR_ ? tunnelryCIDR_() : "");
  backend::registryaccess::Policy p;
  p.Enabled = d.Enabled;
  p.Times.RefreshAfter = d.Times.RefreshAfter;
  p.Times.RefreshGracePeriodEnds = d.Times.RefreshGracePeriodEnds;
  p.Times.RefreshGracePeriodInterval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d.Times.RefreshGracePeriodInterval).count();
  for (const auto& v : d.Access.Allow) p.Access.Allowed.push_back({"", v.Value});
  return p;
}

void Handler::LoginUpdated(const std::string& user) { updater_->LoginUpdated(user); }

base::Error Handler::Run(const base::Context& ctx) { return updater_->Run(ctx); }
void Handler::Start(const base::Context& ctx) { updater_->Start(ctx); }
void Handler::Stop() { updater_->Stop(); }

}  // namespace norvak::corehost::handlers::registryaccess
