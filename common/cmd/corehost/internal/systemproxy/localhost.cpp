// The proxy offered on a loopback port to programs on the host, started and stopped through
// the backend API.
#include "base/format.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "platform/conn.h"

namespace norvak::corehost::systemproxy {

base::Result<std::string> proxyManager::StartLocalhostHTTPProxy() {
  base::Error err;
  int port = 0;
  {
    std::lock_guard l(m_);
    if (!localhostListener_) {
      auto listener = platform::ListenTCP(base::Sprintf("127.0.0.1:%d", lastSettings_.ProxyLocalhostPort));
      if (listener.ok()) {
        std::string addr = (*listener)->Address();
        Log().Infof("started localhost HTTP proxy on: %s", addr);
        actualLocalhostPort_ = std::stoi(addr.substr(addr.rfind(':') + 1));
        localhostListener_ = std::shared_ptr<netconn::SocketListener>(std::move(*listener));
        serveLocalhostLocked();
      } else {
        err = listener.error();
      }
    }
    port = actualLocalhostPort_;
  }
  if (err) {
    Log().Errorf("enabling localhost proxy: %s", err);
    return err;
  }
  return base::Sprintf("http://%s", joinHostPort("127.0.0.1", std::to_string(port)));
}

base::Error proxyManager::StopLocalhostHTTPProxy() {
  base::Error err;
  {
    std::lock_guard l(m_);
    if (localhostListener_) {
      err = localhostListener_->Close();
      if (!err) {
        localhostListener_.reset();
        actualLocalhostPort_ = 0;
      }
    }
  }
  if (err) Log().Errorf("disabling localhost proxy: %s", err);
  return err;
}

void proxyManager::serveLocalhostLocked() {
  if (!localhostCtx_ || !localhostListener_) return;
  // A stop closes the listener, which ends its serving; the next start serves the next one.
  localhostServer_->start(*localhostCtx_, localhostListener_, clientHost, false, [](base::Error err) {
    if (base::Is(err, base::ErrClosed)) {
      Log().Info("localhost HTTP proxy listener closed");
    } else if (err) {
      Log().Warnf("serving the localhost HTTP proxy: %s", err);
    }
  });
}

void proxyManager::StartServingLocalhost(const base::Context& ctx, Server& server) {
  std::lock_guard l(m_);
  localhostCtx_ = ctx;
  localhostServer_ = &server;
  serveLocalhostLocked();
}

base::Error proxyManager::ServeLocalhost(const base::Context& ctx, Server& server) {
  StartServingLocalhost(ctx, server);
  ctx.Wait();
  return {};
}

}  // namespace norvak::corehost::systemproxy
