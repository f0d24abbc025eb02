#include "osmason/pkg/common/sockets/sockets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/conn.h"

namespace norvak::osmason::common::sockets {

SocketOption WithChown(uid_t uid, gid_t gid) {
  return [uid, gid](const std::string& path) -> base::Error {
    if (::chown(path.c_str(), uid, gid) != 0) return base::PathErrno("chown", path, errno);
    return {};
  };
}

SocketOption WithChmod(mode_t mode) {
  return [mode](const std::string& path) -> base::Error {
    if (::chmod(path.c_str(), mode) != 0) return base::PathErrno("chmod", path, errno);
    return {};
  };
}

base::Result<std::unique_ptr<netconn::Listener>> NewUnixSocketWithOpts(std::string_view path,
                                                                       const std::vector<SocketOption>& opts) {
  const std::string p(path);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", p, errno);
  // Mode 0 is the socket's own before it is bound, so the file starts without permissions
  // whatever the process's file-creation mask; the mask itself stays as it is, since files
  // other threads create meanwhile would take it.
  auto l = platform::ListenUnix(p, 0, nullptr);
  if (!l.ok()) return l.error();
  auto listener = std::move(*l);
  for (const auto& opt : opts) {
    if (auto err = opt(p)) {
      listener->Close().IgnoreError();  // the option's failure is what the caller needs
      return err;
    }
  }
  return std::unique_ptr<netconn::Listener>(std::move(listener));
}

base::Result<std::unique_ptr<netconn::Listener>> NewUnixSocket(std::string_view path, gid_t gid) {
  return NewUnixSocketWithOpts(path, {WithChown(0, gid), WithChmod(0660)});
}

}  // namespace norvak::osmason::common::sockets
