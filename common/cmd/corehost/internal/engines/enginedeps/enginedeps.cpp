#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"

#include "base/time.h"
#include "common/cmd/corehost/internal/engines/engine/engine.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::engines::enginedeps {

base::Error WaitForEngineAPI(const base::Context& ctx, const std::string& host) {
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)});
  if (!client) return client.error();
  base::Time lastLog = base::Now();
  return engine::PollUntilReady(ctx, [&]() -> base::Result<bool> {
    auto [ping, err] = (*client)->Ping(ctx);
    (void)ping;
    if (!err) return true;
    if (base::Now() - lastLog >= std::chrono::seconds(30)) {
      lastLog = base::Now();
      logger::Component("engines").Infof("still waiting for the engine API at %s: %v", host, err);
    }
    return false;
  });
}

base::Error Controller::WaitForNorvakd(const base::Context& ctx, const engine::ContainerMode& mode) {
  auto it = hosts_.find(mode);
  if (it == hosts_.end()) return base::Error::New("no engine API for mode " + mode);
  return WaitForEngineAPI(ctx, it->second);
}

std::shared_ptr<base::Channel<base::Error>> Controller::Errors(const engine::ContainerMode& mode) {
  std::lock_guard l(m_);
  auto& ch = errors_[mode];
  if (!ch) ch = std::make_shared<base::Channel<base::Error>>(1);
  return ch;
}

base::Error Controller::StartWSLUpdate(const base::Context&, const std::string&) {
  return base::Error::New("updating WSL is not available");
}

}  // namespace norvak::corehost::engines::enginedeps
