#include "common/pkg/proxy/guest/router.h"

#include "common/pkg/logger/logger.h"

namespace norvak::proxy::guest {

Handler NewRouterGuestContainerNorvakSocket(RouterConfig cfg) {
  PassthroughOptions opts;
  opts.requestRewriter = cfg.NorvakSocketCmdApprover;
  opts.cancellable = true;
  std::shared_ptr<HandleHTTPer> route = NewPassthrough(cfg.Dialer, opts);
  Handler handler = [route](ResponseWriter& w, Request& r) {
    if (auto err = route->HandleHTTP(w, r)) {
      logger::Component("apiproxy").Warnf("Proxy error handling %q: %v", AnonymizeURL(r.RequestURI), err);
      w.WriteHeader(500);
    }
  };
  if (!cfg.RouteLocker) return handler;
  return [locker = cfg.RouteLocker, handler](ResponseWriter& w, Request& r) {
    if (locker->IsLocked() && (r.Path.ends_with("/start") || r.Path.ends_with("/session") || r.Path.ends_with("/build")))
      locker->WaitUntilUnlocked();
    handler(w, r);
  };
}

}  // namespace norvak::proxy::guest
