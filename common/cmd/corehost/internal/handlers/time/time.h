// The host's current time; the VM sets its clock from it, so any caller may ask.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::time {

class Handler : public ipc::Handler {
 public:
  std::vector<ipc::Route> Routes() override;
  base::Time GetCurrentTime(const base::Context& ctx);
};

}  // namespace norvak::corehost::handlers::time
