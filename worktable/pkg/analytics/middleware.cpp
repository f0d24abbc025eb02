#include "worktable/pkg/analytics/middleware.h"

#include "base/strings.h"
#include "worktable/pkg/analytics/analytics.h"

namespace norvak::worktable::analytics {

bool RouteSkipper::Skipper(const ipc::HTTPContext& c) const {
  for (const auto& r : skipRoutes_) {
    if (r.Method == c.Method() && r.Path == c.RoutePath()) return true;
  }
  return false;
}

ipc::FrameworkMiddleware Middleware(const RouteSkipper& skipper) {
  return [&skipper](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [&skipper, next](ipc::HTTPContext& c) -> base::Error {
      if (skipper.Skipper(c)) return next(c);
      DevEnvsEvent e = NewEvent();
      e.Route = std::string(base::TrimPrefix(c.RoutePath(), kRoutePrefix));
      e.Method = c.Method();
      e.UserAgent = c.RequestHeader().Get("User-Agent");
      c.SetContext(WithEvent(c.Context(), e));
      base::Error err = next(c);
      DevEnvsEvent done;
      done.Action = "request";
      done.StatusCode = c.ResponseStatus();
      if (const auto* he = dynamic_cast<const ipc::FrameworkError*>(err.get())) done.StatusCode = he->code;
      // The answer is out and the caller may have hung up, which ends the request's context: the
      // event goes out with the request's values on a context of its own.
      Track(base::WithoutCancel(c.Context()), done);
      return err;
    };
  };
}

}  // namespace norvak::worktable::analytics
