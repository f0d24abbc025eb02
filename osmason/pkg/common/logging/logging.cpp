/*
 * Passes one end of a stream to the log ring by sending its descriptor, with the stream's name as
 * the message, over a Unix datagram socket. NewLogger makes the pair, lets SendToLogger hand over
 * one end and returns the other; LoggingSocketpair only makes a pair with larger buffers and sends
 * nothing.
 */
#include "osmason/pkg/common/logging/logging.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace norvak::osmason::common::logging {

base::Error SendToLogger(const std::string& name, int fd, const std::string& socket_path) {
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Wrap(base::Errno(errno), "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must remain for the terminating zero, which the zeroed address already holds.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    ::close(s);
    return base::Error::New("logging system not enabled");
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  iovec iov{const_cast<char*>(name.data()), name.size()};
  // The buffer is read as a cmsghdr, so it needs that type's alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof(addr);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* h = CMSG_FIRSTHDR(&msg);
  h->cmsg_level = SOL_SOCKET;
  // The kernel gives the receiver a descriptor of its own; the caller still owns fd and has to
  // close it.
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(h), &fd, sizeof(int));
  // Without this flag a closed peer could raise SIGPIPE and end the process.
  ssize_t n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
  ::close(s);
  if (n < 0) return base::Error::New("logging system not enabled");
  return {};
}

base::Result<int> NewLogger(const std::string& name, const std::string& socket_path) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Wrap(base::Errno(errno), "socketpair");
  // The error is checked only after sv[1] is closed, so that end is released on both paths.
  auto err = SendToLogger(name, sv[1], socket_path);
  ::close(sv[1]);  // the ring holds its own copy; the stream ends with the write end
  if (err) {
    ::close(sv[0]);
    return err;
  }
  return sv[0];
}

base::Result<std::pair<int, int>> LoggingSocketpair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Wrap(base::Errno(errno), "socketpair");
  }
  std::vector<base::Error> errs;
  int size = 1048576;
  for (int fd : sv) {
    // Linux cuts a request above the system's limit down without an error, so success does not
    // prove the full size.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
      errs.push_back(base::Wrap(base::Errno(errno), "setting SO_RCVBUF"));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
      errs.push_back(base::Wrap(base::Errno(errno), "setting SO_SNDBUF"));
    }
  }
  // Each failure is collected first, so the joined error names them all; the caller gets no
  // descriptors then.
  if (!errs.empty()) {
    ::close(sv[0]);
    ::close(sv[1]);
    return base::Join(errs);
  }
  return std::pair{sv[0], sv[1]};
}

}  // namespace norvak::osmason::common::logging
