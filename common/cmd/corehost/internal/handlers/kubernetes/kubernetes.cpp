#include "common/cmd/corehost/internal/handlers/kubernetes/kubernetes.h"

#include "base/json_any.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::handlers::kubernetes {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kuberneteshandler");
  return l;
}

}  // namespace

Handler::Handler(std::shared_ptr<corehost::kubernetes::Manager> manager,
                 const std::shared_ptr<component::Factory>& factory)
    : events(ipc::NewEvents()), dashboardEvents(ipc::NewEvents()), kubernetesManager(std::move(manager)) {
  kubernetesEvents =
      component::NewSubscriber<ipc::ipcstream::Event, ipc::ipcstream::Event>(factory, component::Source{"kubernetes"});
  kubernetesDashboardEvents = component::NewSubscriber<ipc::ipcstream::Event, ipc::ipcstream::Event>(
      factory, component::Source{"kubernetesdashboard"});
  settingsUpdater = component::NewSettingsUpdater<settings>("kuberneteshandler", factory);
  // Registered after the subscriptions took the last state: the streams begin with the next change.
  kubernetesEvents->OnChanges([e = events](const ipc::ipcstream::Event&, const ipc::ipcstream::Event& now) {
    if (auto err = e->Publish(ipc::Payload(now))) Log().Warn("publishing kubernetes event:", err);
  });
  kubernetesDashboardEvents->OnChanges([e = dashboardEvents](const ipc::ipcstream::Event&,
                                                             const ipc::ipcstream::Event& now) {
    if (auto err = e->Publish(ipc::Payload(now))) Log().Warn("publishing kubernetes dashboard event:", err);
  });
}

Handler::~Handler() {
  events->Stop();
  dashboardEvents->Stop();
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::kubernetes::Manager> manager,
                                    const std::shared_ptr<component::Factory>& factory) {
  return std::make_shared<Handler>(std::move(manager), factory);
}

base::Result<backend::kubernetes::State> Handler::GetKubernetesState() {
  const auto e = kubernetesEvents->Get();
  backend::kubernetes::State out;
  if (!e.Content.is_object() || e.BindContent(out.Content)) {
    return base::Error::New("get kubernetes state expected event Content to be of type StateDetail");
  }
  out.Error = e.Error;
  out.Id = e.ID;
  out.Source = e.Source;
  out.Status = e.Status;
  out.Timestamp = e.Timestamp;
  return out;
}

base::Error Handler::StartKubernetes(const base::Context& ctx) {
  settingsUpdater->Update([](settings* s) { s->KubernetesEnabled = true; });
  return kubernetesManager->Start(ctx);
}

base::Error Handler::StopKubernetes(const base::Context& ctx) {
  settingsUpdater->Update([](settings* s) { s->KubernetesEnabled = false; });
  return kubernetesManager->Stop(ctx, false);
}

base::Error Handler::ResetKubernetes(const base::Context& ctx) { return kubernetesManager->Reset(ctx); }

base::Error Handler::PullKubernetesImages(const base::Context& ctx) { return kubernetesManager->PullImages(ctx); }

base::Result<backend::kubernetes::RunKubernetesDashboardResponse> Handler::RunKubernetesDashboard(
    const base::Context& ctx) {
  auto r = kubernetesManager->RunDashboard(ctx);
  if (!r.ok()) return base::Errorf("run kubernetes dashboard: %s", r.error().Message());
  return backend::kubernetes::RunKubernetesDashboardResponse{r->DashboardUrl, r->Status};
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  auto answer = [](ipc::Session& s, base::Error err) { return err ? s.Error(std::move(err)) : s.OK(); };
  return {
      {Method::GET, "/kubernetes",
       [this](ipc::Session& s) {
         auto st = GetKubernetesState();
         if (!st.ok()) return s.Error(st.error());
         return s.JsonResponse(*st);
       },
       {AllowAny}},
      {Method::GET, "/kubernetes/events", [this](ipc::Session& s) { return events->Stream(s); }, {AllowAny}},
      {Method::POST, "/kubernetes/start",
       [this, answer](ipc::Session& s) { return answer(s, StartKubernetes(s.RequestContext())); }, {AllowHost}},
      {Method::POST, "/kubernetes/stop",
       [this, answer](ipc::Session& s) { return answer(s, StopKubernetes(s.RequestContext())); }, {AllowHost}},
      {Method::POST, "/kubernetes/reset",
       [this, answer](ipc::Session& s) { return answer(s, ResetKubernetes(s.RequestContext())); }, {AllowHost}},
      {Method::POST, "/kubernetes/pull",
       [this, answer](ipc::Session& s) { return answer(s, PullKubernetesImages(s.RequestContext())); }, {AllowHost}},
      {Method::GET, "/kubernetes/dashboard/events", [this](ipc::Session& s) { return dashboardEvents->Stream(s); },
       {AllowAny}},
      {Method::POST, "/kubernetes/dashboard/run",
       [this](ipc::Session& s) {
         auto r = RunKubernetesDashboard(s.RequestContext());
         if (!r.ok()) return s.Error(r.error());
         return s.JsonResponse(*r);
       },
       {AllowHost}},
  };
}

}  // namespace norvak::corehost::handlers::kubernetes
