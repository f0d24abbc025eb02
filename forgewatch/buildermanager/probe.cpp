/*
 * Asks the engine behind a named context whether it accepts a build connection, or which
 * identifier it has, over a client made for that one call. Neither function returns an error:
 * failures are logged, and the caller goes on, in the second case with the worker identifiers it
 * passed in. The two share no state and need no order between them.
 */
#include "base/format.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/hijack.h"
#include "forgewatch/buildermanager/manager.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"
#include "platform/env.h"

namespace norvak::forgewatch::buildermanager {

void ProbeEngine(norvakcli::Ref& ref) {
  const std::string name = platform::Getenv("WSL_DISTRO_NAME").empty() ? "desktop-linux" : "default";
  auto cli = ref.CLI();
  if (!cli) return;
  auto client = buildplugin::util::norvakutil::NewClientAPI(*cli, name);
  if (!client.ok()) {
    logger::Log().Warnf("%v", client.error().Wrap(base::Sprintf("failed to create norvak client for %s context", name)));
    return;
  }
  // Every request waits for the probe under the managers' lock: an engine that takes the
  // connection and never answers must not hold them all.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto conn = engineclient::client::DialHijack(**client, ctx, "/grpc", "h2c", {});
  cancel();
  // Opening the connection is the whole test. A 500 or 404 is warned of; a socket where nothing
  // listens counts as 503 and stays silent.
  if (conn.ok()) {
    (*conn)->Close().IgnoreError();
  } else if (errdefs::HTTPStatus(conn.error()) != 503) {
    logger::Log().Warnf("%v", conn.error().Wrap(base::Sprintf("failed to dial norvak daemon on %s context", name)));
  }
  (*client)->Close().IgnoreError();
}

std::vector<std::string> EngineWorkerIDs(const base::Context& ctx, const norvakcli::Cli& cli, bool tavroDriver,
                                         const std::string& node, std::vector<std::string> reported) {
  // The list must be exactly the one worker: {"tavro", "w2"} is returned unchanged, without a
  // request to the engine.
  if (!tavroDriver || reported != std::vector<std::string>{"tavro"} || !cli) return reported;
  auto client = buildplugin::util::norvakutil::NewClientAPI(*cli, node);
  if (!client.ok()) {
    logger::Log().Errorf("%v", client.error().Wrap("failed to create norvak client to retrieve tavro engine id"));
    return reported;
  }
  // No time limit is set here; the caller's context alone bounds the wait.
  auto info = (*client)->Info(ctx);
  (*client)->Close().IgnoreError();  // done with it either way
  if (!info.ok()) {
    logger::Log().Errorf("%v", info.error().Wrap("failed to get norvak info to retrieve tavro engine id"));
    return reported;
  }
  return {info->ID};
}

}  // namespace norvak::forgewatch::buildermanager
