// A look inside the running backend for a developer on the host: a CPU profile recorded into a
// file of the caller's choice between a start and a stop, and the process's profiles on demand.
#pragma once

#include <vector>

#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::profiling {

struct RouteEntry {
  std::string Method;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(RouteEntry, (), (Method, Path))

class Handler : public ipc::Handler {
 public:
  std::vector<ipc::Route> Routes() override;
};

}  // namespace norvak::corehost::handlers::profiling
