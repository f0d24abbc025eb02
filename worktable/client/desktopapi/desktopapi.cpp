#include "worktable/client/desktopapi/desktopapi.h"

#include "worktable/client/backend/backend.h"

namespace norvak::worktable::client::desktopapi {

std::unique_ptr<NorvakDesktopNorvakBackendClient> NewNorvakDesktopNorvakBackendClient(const std::string& pipePath) {
  auto cfg = backend::GetConfiguration(pipePath);
  if (!cfg) cfg = norvakbackend::NewConfiguration();
  if (!cfg->HTTPClient) cfg->HTTPClient = std::make_shared<httpclient::Client>();  // the process's default transport
  return std::make_unique<NorvakDesktopNorvakBackendClientImpl>(std::move(cfg));
}

base::Result<std::map<std::string, base::json::Any>> NorvakDesktopNorvakBackendClientImpl::GetSettings(
    const base::Context& ctx) {
  auto got = client_->SettingsApi.GetSettings(ctx).Execute();
  if (got.err) return got.err;
  return got.value.value_or(std::map<std::string, base::json::Any>{});
}

base::Result<std::optional<norvakbackend::BackendStateResponse>> NorvakDesktopNorvakBackendClientImpl::GetState(
    const base::Context& ctx) {
  auto got = client_->DefaultApi.GetState(ctx).Execute();
  if (got.err) return got.err;
  return got.value;
}

base::Error NorvakDesktopNorvakBackendClientImpl::Track(const base::Context& ctx, const std::string& event,
                                                        const std::optional<std::map<std::string, base::json::Any>>& body) {
  norvakbackend::AnalyticsTrackRequest req;
  req.Event = event;
  req.Body = body;
  auto [resp, err] = client_->AnalyticsApi.AnalyticsTrack(ctx).AnalyticsTrackRequest(req).Execute();
  return err;
}

}  // namespace norvak::worktable::client::desktopapi
