#include "common/cmd/corehost/internal/handlers/update/update.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::handlers::update {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("updatehandler");
  return l;
}

}  // namespace

std::shared_ptr<Handler> Handler::NewHandler(std::shared_ptr<corehost::update::Checker> checker) {
  std::shared_ptr<Handler> h(new Handler(std::move(checker)));
  std::weak_ptr<Handler> weak = h;
  h->checker->RegisterPublisher([weak](const backend::update::State& s) {
    if (auto self = weak.lock()) self->publish(s);
  });
  return h;
}

Handler::~Handler() { events->Stop(); }

void Handler::publish(const backend::update::State& s) {
  if (auto err = events->Publish(ipc::Payload(s))) log().WithError(err).Error("publishing update check state event");
}

void Handler::UpdateLoginInfo() { checker->UpdateLoginInfo(); }

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  using backend::update::Options;
  return {
      {Method::GET, "/update", [this](ipc::Session& s) { return s.JsonResponse(checker->GetState()); }, {AllowHost}},
      {Method::POST, "/update/check",
       WithBody<Options>([this](ipc::Session& s, const Options& o) {
         log().Info("enter update check handler");
         if (!o.AppcastUrl.empty()) checker->OverrideAppcastURL(o.AppcastUrl);
         if (o.SkipCheck) return checker->CheckAppcastFetch(s.RequestContext());
         auto state = checker->Check(s.RequestContext());
         log().Infof("update check result: %v", state.String());
         return state;
       }),
       {AllowHost}},
      {Method::GET, "/update/highlights/:version",
       [this](ipc::Session& s) -> base::Error {
         auto h = checker->GetHighlights(s.RequestContext(), s.Param("version"));
         if (!h.ok()) return s.Error(h.error());
         return s.JsonResponse(backend::update::Highlights{*h});
       },
       {AllowHost}},
      {Method::POST, "/update/download",
       [this](ipc::Session& s) -> base::Error {
         base::Error err = checker->DownloadAndPrepareInstall();
         if (base::Is(err, corehost::update::ErrNoUpdate) || base::Is(err, corehost::update::ErrNotSupported)) err = {};
         return s.Error(err);
       },
       {AllowHost}},
      {Method::POST, "/update/apply", [this](ipc::Session& s) { return s.Error(checker->Apply(s.RequestContext())); },
       {AllowHost}},
      {Method::GET, "/update/events",
       [this](ipc::Session& s) -> base::Error {
         {
           std::lock_guard lock(m);
           if (!initialised) {
             initialised = true;
             publish(checker->GetState());
           }
         }
         return events->Stream(s);
       },
       {AllowHost}},
      {Method::POST, "/update/reset", [this](ipc::Session& s) { return s.JsonResponse(checker->Reset()); }, {AllowHost}},
  };
}

}  // namespace norvak::corehost::handlers::update
