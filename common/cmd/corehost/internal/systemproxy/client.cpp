#include "common/cmd/corehost/internal/systemproxy/client.h"

#include <sys/socket.h>

#include <mutex>

#include "base/context.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "platform/conn.h"

namespace norvak::corehost::systemproxy {
namespace {

struct restrictedContextKey {};
const restrictedContextKey kRestricted{};

}  // namespace

base::Context RestrictedContext(const base::Context& ctx) { return base::WithValue(ctx, &kRestricted, true); }

bool IsRestricted(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kRestricted);
  return v != nullptr && std::any_cast<bool>(v) != nullptr && std::any_cast<bool>(*v);
}

std::shared_ptr<httpclient::Transport> transport(Server& s) {
  auto t = std::make_shared<httpclient::Transport>();
  base::URL toProxy;
  toProxy.Scheme = "http";
  t->Proxy = httpclient::ProxyURL(toProxy);
  // A connected pair of descriptors: the client's TLS and cancellation work on descriptors,
  // and nothing of it is reachable from outside the process.
  t->DialContext = [&s](const base::Context& ctx, const std::string&,
                        const std::string& addr) -> base::Result<std::unique_ptr<netconn::Conn>> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Errno(errno);
    netconn::Addr local{"inprocess", "httpproxy"}, remote{"inprocess", "client " + addr};
    s.HandOver(ctx, clientHost, IsRestricted(ctx), std::make_unique<netconn::FdConn>(fds[0], local, remote));
    return httpclient::NewSocketConn(platform::NewConn(fds[1], "unix", "httpproxy"));
  };
  t->MaxIdleConns = 100;
  t->IdleConnTimeout = std::chrono::seconds(90);
  return t;
}

const httpclient::Client& Client() {
  static const httpclient::Client* c = [] {
    DefaultServer().Reset();
    auto* client = new httpclient::Client;  // used by tasks that may outlive static destruction
    client->Transport = transport(DefaultServer());
    return client;
  }();
  return *c;
}

std::shared_ptr<httpclient::Transport> Transport() {
  static auto* t = new std::shared_ptr<httpclient::Transport>(transport(DefaultServer()));
  return *t;
}

void StartProcessProxy() {
  httpclient::SetDefaultTransport(Client().Transport);
  static base::NoDestructor<base::AfterFuncRegistration> onExit;
  *onExit = base::AfterFunc(base::ProcessTasks().context(), [] {
    // A tunnel to an origin lasts as long as the client's connection through it, and a pool
    // keeps an idle one for 90 s: the process's end would wait that long for the worker
    // relaying it. The pools let go of what they keep, and what still runs is cut.
    if (auto t = std::dynamic_pointer_cast<httpclient::Transport>(Client().Transport)) t->CloseIdleConnections();
    Transport()->CloseIdleConnections();
    DefaultServer().Shutdown();
  });
}

}  // namespace norvak::corehost::systemproxy
