#include "osmason/pkg/common/backendclient/backendclient.h"

#include <fcntl.h>

#include "common/pkg/ipc/client.h"
#include "common/pkg/netconn/conn.h"
#include "common/pkg/socketforward/session.h"
#include "osmason/pkg/common/vmpaths/vmpaths.h"
#include "platform/conn.h"

namespace norvak::osmason::common::backendclient {

namespace {

std::unique_ptr<backend::Client> NewWithDial(const std::string& component, const std::string& socket,
                                             ipc::DialFunc dial) {
  std::string path = socket.empty() ? vmpaths::BackendSocket(vmpaths::ModeVM, "") : socket;
  return std::make_unique<backend::Client>(ipc::NewClient(component, path, "BackendAPI")->WithDial(std::move(dial)));
}

}  // namespace

std::unique_ptr<backend::Client> New(const std::string& component, const std::string& socket) {
  return NewWithDial(component, socket, [](const base::Context& c, const std::string& a) { return platform::DialUnix(c, a); });
}

std::unique_ptr<backend::Client> NewAwaitingPublish(const std::string& component, const std::string& socket) {
  return NewWithDial(component, socket, DialPublished);
}

base::Result<std::unique_ptr<platform::Conn>> DialPublished(const base::Context& ctx, const std::string& path) {
  auto c = socketforward::DialLocalSocket(ctx, socketforward::PeerType::Host, path, false);
  if (!c.ok()) return c.error();
  // The IPC client speaks over a platform connection: it gets a descriptor of its own.
  auto* sock = dynamic_cast<netconn::FdConn*>(c->get());
  if (sock == nullptr) return base::Errorf("dialing %s: not a socket connection", path);
  int fd = ::fcntl(sock->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Wrap(base::Errno(errno), "dialing " + path);
  return std::make_unique<platform::Conn>(fd, path);
}

}  // namespace norvak::osmason::common::backendclient
