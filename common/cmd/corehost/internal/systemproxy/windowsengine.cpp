// The proxy offered on a loopback port to the Windows containers engine.
#include <charconv>

#include "base/format.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "platform/conn.h"

namespace norvak::corehost::systemproxy {

// One started proxy. Its serving task ends it only while it is still the current one, so a
// task that outlives a restart never touches the newer proxy.
struct proxyManager::winDProxy {
  base::CancelFunc cancel;
  std::shared_ptr<netconn::Listener> listener;
  std::string addr;
  std::mutex m;
  std::optional<base::Error> err;  // what serving ended with, once it ended
};

base::Error proxyManager::StartWindowsNorvakdProxy() {
  const Settings s = GetSettings();
  std::optional<int> chosen;
  base::Error err;
  {
    std::lock_guard l(m_);
    err = startWindowsNorvakdProxy(s, &chosen);
  }
  // The settings are written with the lock released: applying them comes back to the manager.
  if (err) {
    UpdateSettings([](Settings* st) { st->OverrideWindowsNorvakdPort = -1; });
    return err;
  }
  if (chosen) UpdateSettings([port = *chosen](Settings* st) { st->OverrideWindowsNorvakdPort = port; });
  return {};
}

base::Error proxyManager::startWindowsNorvakdProxy(const Settings& s, std::optional<int>* chosenPort) {
  stopWindowsNorvakdProxy();
  if (!s.UseWindowsContainers || s.OverrideWindowsNorvakdPort < 0) return {};
  auto listener = platform::ListenTCP(base::Sprintf("127.0.0.1:%d", s.OverrideWindowsNorvakdPort));
  if (!listener.ok()) return listener.error();
  auto p = std::make_shared<winDProxy>();
  p->addr = (*listener)->Address();
  Log().Infof("starting Windows norvakd proxy on: %s", p->addr);
  if (s.OverrideWindowsNorvakdPort == 0) {
    size_t colon = p->addr.rfind(':');
    if (colon == std::string::npos) {
      return base::Errorf("StartWindowsNorvakdProxy: getting the auto Windows norvakd port: %s", p->addr);
    }
    int port = 0;
    std::string_view text(p->addr);
    text.remove_prefix(colon + 1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::Errorf("StartWindowsNorvakdProxy: converting the auto Windows norvakd port to int: %s", text);
    }
    *chosenPort = port;
  }
  p->listener = std::shared_ptr<netconn::SocketListener>(std::move(*listener));
  // Not the backend's context: the proxy lives until the next start or stop.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  p->cancel = cancel;
  winD_ = p;
  base::ProcessTasks().Go("windows norvakd proxy", [this, p, ctx = ctx](const base::Context&) {
    base::Error err = DefaultServer().serve(ctx, *p->listener, clientContainer, true);
    {
      std::lock_guard l(p->m);
      p->err = err;
    }
    std::lock_guard l(m_);
    if (winD_ == p) stopWindowsNorvakdProxy();
  });
  return {};
}

void proxyManager::stopWindowsNorvakdProxy() {
  if (!winD_) return;
  auto p = std::move(winD_);
  p->cancel();
  // Closed here and not only by its serving task, so that a start right after this one can
  // listen on the same port.
  p->listener->Close().IgnoreError();
  std::lock_guard l(p->m);
  if (p->err && *p->err) Log().Warnf("StartWindowsNorvakdProxy: stopping previous proxy listener: %s", *p->err);
}

std::string proxyManager::WindowsNorvakdProxyAddr() {
  std::lock_guard l(m_);
  return winD_ ? winD_->addr : "";
}

}  // namespace norvak::corehost::systemproxy
