#include "osmason/pkg/common/backendclient/backendclient.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "common/pkg/ipc/client.h"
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
  // ENOENT: not made yet. ECONNREFUSED: bound, not listening yet, which the folder's watch
  // does not see: asked again after a short pause.
  auto notYet = [](const base::Error& err) { return base::ErrnoOf(err) == ENOENT || base::ErrnoOf(err) == ECONNREFUSED; };
  auto c = platform::DialUnix(ctx, path);
  if (c.ok() || !notYet(c.error())) return c;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The watch comes before the next look: a socket made between the two is still seen.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return base::PathErrno("watch", dir, errno);
  while (true) {
    c = platform::DialUnix(ctx, path);
    if (c.ok() || !notYet(c.error())) return c;
    const bool refused = base::ErrnoOf(c.error()) == ECONNREFUSED;
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(fds, 2, refused ? 10 : -1) < 0 && errno != EINTR) return base::Errno(errno);
    if (ctx.IsDone()) return ctx.Err();
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace norvak::osmason::common::backendclient
