// Every TCP socket that relays a stream sends what it is handed at once: a relay writes each
// piece as it arrives, and with Nagle's algorithm a small answer after a write the peer has not
// yet acknowledged waits for that peer's delayed ACK, 40 ms on Linux, on each hop of the path.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace norvak::netconn {

// fd is a TCP socket. One that refuses the option still carries the stream; only its small
// writes wait, so the refusal is not worth an error.
inline void SetNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace norvak::netconn
