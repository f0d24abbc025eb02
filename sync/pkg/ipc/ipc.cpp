#include "sync/pkg/ipc/ipc.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/pipe.h"

namespace norvak::sync::ipc {
namespace {

base::Result<std::string> NewUUID() {
  unsigned char b[16];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return base::Errno(errno);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out);
}

}  // namespace

Listener::~Listener() { Close().IgnoreError(); }

base::Error Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  base::Error removal;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    removal = base::Wrap(base::Errno(errno), "unable to remove pipe name record");
  auto err = listener_->Close();
  return removal ? removal : err;
}

base::Result<std::unique_ptr<Listener>> NewListener(const std::string& path) {
  auto uuid = NewUUID();
  if (!uuid.ok()) return base::Wrap(uuid.error(), "unable to generate UUID for named pipe");
  const std::string pipeName = "\\\\.\\pipe\\syncwright-ipc-" + *uuid;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) return base::Errno(e);
    return base::Wrap(base::Errno(e), "unable to open endpoint");
  }
  auto fail = [&](base::Error err) -> base::Error {
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  };
  // The record is written before the pipe exists, so that whenever a socket is there, a
  // record names it and the next start can remove what a kill leaves.
  for (size_t done = 0; done < pipeName.size();) {
    ssize_t n = ::write(fd, pipeName.data() + done, pipeName.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::Wrap(base::Errno(errno), "unable to write pipe name"));
    done += static_cast<size_t>(n);
  }
  // Only this user: the pipe's socket is 0600 and every peer's uid is checked.
  auto listener = platform::ListenPipe(pipeName, platform::PipeSecurity{0600, {::getuid()}});
  if (!listener.ok()) return fail(listener.error());
  ::close(fd);
  return std::make_unique<Listener>(std::move(*listener), path);
}

base::Result<std::string> ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errno(errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Error RemoveLeftover(const std::string& path) {
  // The socket goes first: a kill between the two steps leaves a record that names nothing.
  if (auto leftover = ReadRecord(path); leftover.ok()) {
    struct stat st {};
    if (auto socket = platform::PipeSocketPath(*leftover);
        socket.ok() && ::lstat(socket->c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(socket->c_str()) != 0 &&
        errno != ENOENT)
      return base::Wrap(base::Errno(errno), "unable to remove leftover pipe");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Wrap(base::Errno(errno), "unable to remove leftover pipe name record");
  return {};
}

}  // namespace norvak::sync::ipc
