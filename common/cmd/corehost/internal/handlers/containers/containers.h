// The container bulk actions: start, stop, restart, pause, unpause or remove many containers of
// the current engine with one request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/containers/containers.h"
#include "common/pkg/ipc/server.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::handlers::containers {

using backend::containers::Result;
using ClientFactory = std::function<base::Result<engineclient::client::ClientPtr>()>;

class Handler : public ipc::Handler {
 public:
  // newClient makes the client of the current engine; tests put their own in.
  explicit Handler(ClientFactory newClient);

  std::vector<ipc::Route> Routes() override;

  // The items that failed; an unknown action goes to badRequest.
  base::Result<std::vector<Result>> ContainersBulkAction(const base::Context& ctx, const std::string& action,
                                                        const std::vector<std::string>& ids,
                                                        const std::function<base::Error(base::Error)>& badRequest);

 private:
  ClientFactory newClient;
};

}  // namespace norvak::corehost::handlers::containers
