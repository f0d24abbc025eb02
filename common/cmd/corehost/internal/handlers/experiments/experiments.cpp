/*
 * Binds two host-only routes to the experiments manager: one looks up an experiment by the name in
 * the query, the other decodes the request body into an Event and passes it on for tracking.
 */
#include "common/cmd/corehost/internal/handlers/experiments/experiments.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"

namespace norvak::corehost::handlers::experiments {

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/experiments",
       [this](ipc::Session& s) { return Answer(s, manager->GetExperiment(s.RequestContext(), s.QueryParam("name"))); },
       {AllowHost}},
      {Method::POST, "/experiments/track",
       WithBody<Event>([this](ipc::Session& s, const Event& e) { return manager->TrackExperiment(s.RequestContext(), e); }),
       {AllowHost}},
  };
}

}  // namespace norvak::corehost::handlers::experiments
