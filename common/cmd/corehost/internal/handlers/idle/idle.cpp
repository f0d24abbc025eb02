#include "common/cmd/corehost/internal/handlers/idle/idle.h"

#include "base/format.h"
#include "common/cmd/corehost/internal/handlers/access.h"

namespace norvak::corehost::handlers::idle {
namespace {

class notAvailable : public Monitor {
 public:
  base::Error OnTimedActivity(base::Duration, const std::string&) override { return err(); }
  base::Error ApiCallStart(const ApiCall&) override { return err(); }
  base::Error DelAPIInFlight(const ApiCall&) override { return err(); }
  base::Result<Status> GetStatus() override { return err(); }
  base::Result<Metrics> GetMetrics() override { return err(); }

 private:
  static base::Error err() { return base::Error::New("idle monitor: not available"); }
};

// Answers the operation's result, or its error.
template <typename T>
base::Error answer(ipc::Session& s, const base::Result<T>& r) {
  if (!r.ok()) return s.Error(r.error());
  return s.JsonResponse(*r);
}

}  // namespace

std::shared_ptr<Monitor> NotAvailableMonitor() { return std::make_shared<notAvailable>(); }

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  auto withCall = [this](base::Error (Handler::*op)(const base::Context&, const ApiCall&)) {
    return [this, op](ipc::Session& s) {
      ApiCall call;
      if (base::Error err = s.Bind(call)) return s.BadRequest(err);
      return s.Error((this->*op)(s.RequestContext(), call));
    };
  };
  return {
      {Method::POST, "/idle/make-busy", [this](ipc::Session& s) { return answer(s, MakeBusy(s.RequestContext())); },
       {AllowAny}},
      {Method::GET, "/idle", [this](ipc::Session& s) { return answer(s, GetIdle(s.RequestContext())); }, {AllowAny}},
      {Method::GET, "/idle/metrics", [this](ipc::Session& s) { return answer(s, GetIdleMetrics(s.RequestContext())); },
       {AllowAny}},
      {Method::POST, "/idle/timed-activity",
       [this](ipc::Session& s) {
         backend::idle::TimedActivity activity;
         if (base::Error err = s.Bind(activity)) return s.BadRequest(err);
         return s.Error(OnTimedActivity(s.RequestContext(), std::chrono::nanoseconds(activity.Duration), activity.Name));
       },
       {AllowAny}},
      {Method::POST, "/idle/api-call-start", withCall(&Handler::ApiCallStart), {AllowAny}},
      {Method::POST, "/idle/api-call-stop", withCall(&Handler::ApiCallStop), {AllowAny}},
  };
}

base::Result<int64_t> Handler::MakeBusy(const base::Context& ctx) {
  if (base::Error err = OnTimedActivity(ctx, kMakeBusyDuration, "/idle/make-busy")) return err;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(kMakeBusyDuration).count();
}

base::Result<Status> Handler::GetIdle(const base::Context&) { return idleMonitor->GetStatus(); }

base::Result<Metrics> Handler::GetIdleMetrics(const base::Context&) { return idleMonitor->GetMetrics(); }

base::Error Handler::OnTimedActivity(const base::Context&, base::Duration duration, const std::string& name) {
  return idleMonitor->OnTimedActivity(duration, name);
}

base::Error Handler::ApiCallStart(const base::Context&, const ApiCall& call) { return idleMonitor->ApiCallStart(call); }

base::Error Handler::ApiCallStop(const base::Context&, const ApiCall& call) { return idleMonitor->DelAPIInFlight(call); }

}  // namespace norvak::corehost::handlers::idle
