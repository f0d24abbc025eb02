/*
 * Answers GET /time for any caller with the host's clock, read afresh at each request and sent as
 * a JSON value.
 */
#include "common/cmd/corehost/internal/handlers/time/time.h"

#include "common/cmd/corehost/internal/handlers/access.h"

namespace norvak::corehost::handlers::time {

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/time",
           [this](ipc::Session& s) { return s.JsonResponse(GetCurrentTime(s.RequestContext())); },
           {AllowAny}}};
}

base::Time Handler::GetCurrentTime(const base::Context&) { return base::Now(); }

}  // namespace norvak::corehost::handlers::time
