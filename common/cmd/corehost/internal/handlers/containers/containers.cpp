#include "common/cmd/corehost/internal/handlers/containers/containers.h"

#include <mutex>

#include "base/format.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/cmd/corehost/internal/handlers/internal/containersactions/containersactions.h"
#include "common/pkg/norvak/norvak.h"

namespace norvak::corehost::handlers::containers {
namespace {

namespace ct = engineclient::api::types::container;
using Call = std::function<base::Error(engineclient::client::Client&, const base::Context&, const std::string&)>;

std::optional<Call> engineCall(const std::string& action) {
  using engineclient::client::Client;
  if (action == "start") {
    return [](Client& c, const base::Context& ctx, const std::string& id) { return c.ContainerStart(ctx, id, {}); };
  }
  if (action == "stop") {
    return [](Client& c, const base::Context& ctx, const std::string& id) { return c.ContainerStop(ctx, id, {}); };
  }
  if (action == "restart") {
    return [](Client& c, const base::Context& ctx, const std::string& id) { return c.ContainerRestart(ctx, id, {}); };
  }
  if (action == "pause") {
    return [](Client& c, const base::Context& ctx, const std::string& id) { return c.ContainerPause(ctx, id); };
  }
  if (action == "unpause") {
    return [](Client& c, const base::Context& ctx, const std::string& id) { return c.ContainerUnpause(ctx, id); };
  }
  if (action == "remove") {
    return [](Client& c, const base::Context& ctx, const std::string& id) {
      return c.ContainerRemove(ctx, id, ct::RemoveOptions{true, false, true});
    };
  }
  return std::nullopt;
}

}  // namespace

Handler::Handler(ClientFactory newClient)
    : newClient(newClient ? std::move(newClient) : ClientFactory(engineapi::NewClientWithCurrentEngine)) {}

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::POST, "/containers/bulk/:action",
           WithBody<std::vector<std::string>>([this](ipc::Session& s, const std::vector<std::string>& ids) {
             return ContainersBulkAction(s.RequestContext(), s.Param("action"), ids,
                                         [&s](base::Error e) { return s.BadRequest(e); });
           }),
           {AllowHost}}};
}

base::Result<std::vector<Result>> Handler::ContainersBulkAction(
    const base::Context&, const std::string& action, const std::vector<std::string>& ids,
    const std::function<base::Error(base::Error)>& badRequest) {
  auto call = engineCall(action);
  if (!call) return badRequest(base::Errorf("invalid action %q", action));
  auto client = newClient();
  if (!client.ok()) return client.error();
  std::vector<Result> results;
  std::mutex m;
  std::vector<std::function<void()>> tasks;
  for (const std::string& id : ids) {
    // The actions outlive the request: a caller that goes away does not stop them halfway.
    tasks.push_back([&, id] {
      base::Error err = (*call)(**client, base::Context::Background(), id);
      if (!err) return;
      auto f = containersactions::TaskFailure(err);
      std::lock_guard lock(m);
      results.push_back({f.Code, id, f.Message});
    });
  }
  containersactions::RunBulkAction(tasks);
  return results;
}

}  // namespace norvak::corehost::handlers::containers
