// The port publishing routes: a thin front of the port manager, open to the VM's host
// networking as well as to host callers.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

namespace norvak::corehost::handlers::ports {

using Record = backend::ports::PortForward;

class Handler : public ipc::Handler {
 public:
  // manager: the backend's one port manager, shared with whatever else publishes ports.
  explicit Handler(std::shared_ptr<tunnelry::Implementation> manager) : manager(std::move(manager)) {}

  std::vector<ipc::Route> Routes() override;

  // A refusal of the carrier to bind the host endpoint goes to badRequest; other failures are
  // returned.
  base::Error HandleExpose(const base::Context& ctx, const std::function<base::Error(base::Error)>& badRequest,
                           const Record& forward);
  base::Error HandleExposeVolatile(const base::Context& ctx,
                                   const std::function<base::Error(base::Error)>& badRequest, const Record& forward);
  base::Error HandleUnexpose(const base::Context& ctx, const Record& forward);
  base::Error HandleFlushVolatile(const base::Context& ctx);
  base::Result<std::vector<Record>> HandleListExposed(const base::Context& ctx);

 private:
  std::shared_ptr<tunnelry::Implementation> manager;
};

}  // namespace norvak::corehost::handlers::ports
