/*
 * Asks the kernel through SO_ACCEPTCONN; a negative, closed or non-socket descriptor yields false.
 */
#include "platform/netconn/listening.h"

#include <sys/socket.h>

namespace norvak::netconn {

bool IsListeningSocket(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

}  // namespace norvak::netconn
