// The port publishing routes: a thin front of the port manager, open to the VM's host
// networking as well as to host callers.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

namespace norvak::corehost::handlers::ports {

using Record = backend::ports::PortForward;

// A carrier for a backend that has none: every operation fails with "port publishing: not available".
std::shared_ptr<tunnelry::Implementation> NotAvailableCarrier();

class Handler : public ipc::Handler {
 public:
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

// The group over the backend's port manager, which hands forwards to `carrier` or to the
// virtual network.
std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory,
                                    std::shared_ptr<tunnelry::Implementation> carrier);

}  // namespace norvak::corehost::handlers::ports
