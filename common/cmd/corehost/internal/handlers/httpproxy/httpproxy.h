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

namespace norvak::corehost::systemproxy {
class proxyManager;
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

}  // namespace norvak::corehost::handlers::httpproxy
