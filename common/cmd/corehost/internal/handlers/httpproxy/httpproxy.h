// The backend API's proxy controls: which upstream proxy the product's web site is reached
// through, the loopback HTTP proxy on and off, and the engine API proxy's short lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/ipc/server.h"

#include "common/cmd/corehost/internal/handlers/notify/notify.h"

namespace norvak::corehost::systemproxy {
class proxyManager;
class reauthenticator;
}

namespace norvak::corehost::handlers::httpproxy {

// The `httpproxy` group.
class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<systemproxy::proxyManager> manager) : manager_(std::move(manager)) {}
  std::vector<ipc::Route> Routes() override;
  std::string UrlForNorvakCom(const base::Context& ctx);
  base::Result<std::string> StartLocalhostHttpProxy(const base::Context& ctx);
  base::Error StopLocalhostHttpProxy(const base::Context& ctx);

 private:
  std::shared_ptr<systemproxy::proxyManager> manager_;
};

// The `proxy` group.
class ProxyHandler : public ipc::Handler {
 public:
  std::vector<ipc::Route> Routes() override;
  base::Error LockProxy(const base::Context& ctx, int64_t timeout);
  base::Error UnlockProxy(const base::Context& ctx);
};

// The process's answer to an upstream proxy's 407: the desktop UI's proxy-login prompt, whose
// answer is stored and applied through the process's proxy manager.
std::shared_ptr<systemproxy::reauthenticator> NewProxyLoginReauthenticator(notify::UIOpener ui);

}  // namespace norvak::corehost::handlers::httpproxy
