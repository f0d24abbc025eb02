/*
 * Passes reports of activity to the idle monitor and answers queries for its status and metrics,
 * with each route open to any caller. Activity arrives in two forms: a named activity with a
 * duration, or separate start and stop calls that carry an ApiCall. Make-busy is a timed activity
 * of fixed length, so it takes the same path through OnTimedActivity as one sent by a client.
 */
#include "common/cmd/corehost/internal/handlers/idle/idle.h"

#include "base/format.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"

namespace norvak::corehost::handlers::idle {
std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  // Turns a member function on an ApiCall into a route function, so that start and stop decode
  // their bodies alike. An operation used with it must have exactly this signature.
  auto withCall = [this](base::Error (Handler::*op)(const base::Context&, const ApiCall&)) {
    return WithBody<ApiCall>(
        [this, op](ipc::Session& s, const ApiCall& call) { return (this->*op)(s.RequestContext(), call); });
  };
  return {
      {Method::POST, "/idle/make-busy", [this](ipc::Session& s) { return Answer(s, MakeBusy(s.RequestContext())); },
       {AllowAny}},
      {Method::GET, "/idle", [this](ipc::Session& s) { return Answer(s, GetIdle(s.RequestContext())); }, {AllowAny}},
      {Method::GET, "/idle/metrics", [this](ipc::Session& s) { return Answer(s, GetIdleMetrics(s.RequestContext())); },
       {AllowAny}},
      {Method::POST, "/idle/timed-activity",
       WithBody<backend::idle::TimedActivity>([this](ipc::Session& s, const backend::idle::TimedActivity& activity) {
         // The body gives the duration as a bare count of nanoseconds: 5000000000 stands for five
         // seconds.
         return OnTimedActivity(s.RequestContext(), std::chrono::nanoseconds(activity.Duration), activity.Name);
       }),
       {AllowAny}},
      {Method::POST, "/idle/api-call-start", withCall(&Handler::ApiCallStart), {AllowAny}},
      {Method::POST, "/idle/api-call-stop", withCall(&Handler::ApiCallStop), {AllowAny}},
  };
}

base::Result<int64_t> Handler::MakeBusy(const base::Context& ctx) {
  if (base::Error err = OnTimedActivity(ctx, kMakeBusyDuration, "/idle/make-busy")) return err;
  // Tells the caller how long the busy time lasts, in nanoseconds whatever the unit of the
  // constant; it is reached only if the monitor accepted the activity.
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
