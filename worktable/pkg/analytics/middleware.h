// The usage event of a REST request: started before the handler, sent once it has answered,
// except on the routes that the server lists as skipped.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/ipc/http_server.h"

namespace norvak::worktable::analytics {

struct Route {
  std::string Method;
  // The registered pattern with the group prefix ("/devenvironments/settings").
  std::string Path;
};

class RouteSkipper {
 public:
  // Filled before serving starts, only read afterwards.
  void Skip(Route r) { skipRoutes_.push_back(std::move(r)); }
  bool Skipper(const ipc::HTTPContext& c) const;

 private:
  std::vector<Route> skipRoutes_;
};

// The route prefix left out of the event's route.
inline constexpr const char* kRoutePrefix = "/devenvironments";

ipc::FrameworkMiddleware Middleware(const RouteSkipper& skipper);

}  // namespace norvak::worktable::analytics
