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
        std::string addr = (*listener)->Addr();
        Log().Infof("started localhost HTTP proxy on: %s", addr);
        actualLocalhostPort_ = std::stoi(addr.substr(addr.rfind(':') + 1));
        localhostListener_ = std::make_shared<netconn::PlatformListener>(std::move(*listener), "tcp");
        localhostListenerC_.notify_all();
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
        localhostListenerC_.notify_all();
      }
    }
  }
  if (err) Log().Errorf("disabling localhost proxy: %s", err);
  return err;
}

base::Error proxyManager::ServeLocalhost(const base::Context& ctx, Server& server) {
  auto wake = base::AfterFunc(ctx, [this] {
    std::lock_guard l(m_);
    localhostListenerC_.notify_all();
  });
  for (;;) {
    std::shared_ptr<netconn::Listener> listener;
    {
      std::unique_lock l(m_);
      localhostListenerC_.wait(l, [&] { return localhostListener_ || ctx.Err(); });
      if (ctx.Err()) {
        if (localhostListener_) (void)localhostListener_->Close();
        return {};
      }
      listener = localhostListener_;
    }
    base::Error err = server.serve(ctx, *listener, clientHost, false);
    if (ctx.Err()) return {};
    if (!base::Is(err, base::ErrClosed)) return err;
    Log().Info("localhost HTTP proxy listener closed");
    // Wait for the next start, not for this listener again.
    std::unique_lock l(m_);
    localhostListenerC_.wait(l, [&] { return localhostListener_ != listener || ctx.Err(); });
  }
}

}  // namespace norvak::corehost::systemproxy
