/*
 * Connects the dataplane task's callbacks to the backend client and the engine. The callbacks that
 * publish, withdraw and notify each share ownership of client, so it lives as long as they do.
 */
#include "osmason/pkg/init/hostnetwork_deps.h"

#include "common/pkg/backend/client.h"
#include "common/pkg/norvak/norvak.h"

namespace norvak::osmason::init {

hostnetwork::LoadDeps hostNetworkLoadDeps(std::shared_ptr<backend::Client> client,
                                          std::function<base::Result<std::string>(const base::Context&)> tunnelryCIDR) {
  // Fields not set here, such as cgroupRoot and pidFile, keep the defaults from LoadDeps.
  hostnetwork::LoadDeps l;
  l.tunnelryCIDR = std::move(tunnelryCIDR);
  l.listContainers = [](const base::Context& ctx) -> base::Error {
    auto engine = engineapi::NewLinuxRawClient();
    if (!engine.ok()) return engine.error();
    // Only the error matters, since the call just shows that the engine answers.
    return (*engine)->ContainerList(ctx, {}).error();
  };
  l.exposeVolatile = [client](const base::Context& ctx, const backend::ports::PortForward& f) {
    return client->ExposeVolatile(ctx, f);
  };
  l.unexpose = [client](const base::Context& ctx, const backend::ports::PortForward& f) {
    return client->Unexpose(ctx, f);
  };
  l.notify = [client](const base::Context& ctx, const std::string& m, const std::string& type) {
    return client->PostToNotificationCenter(ctx, backend::registry::Message{m, type});
  };
  return l;
}

}  // namespace norvak::osmason::init
