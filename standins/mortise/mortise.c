/* The engine's command-line tool as a build node's target runs it, static so that it runs in a
 * bare image:
 *   mortise [--addr unix:///path] dial-stdio     relays standard input and output to the daemon
 *   mortise [--addr unix:///path] debug workers  exits 0 once the daemon answers (its HTTP/2
 *                                                settings come back), 1 otherwise
 * The daemon's socket is /run/craftmilld/craftmilld.sock unless --addr names another. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int dial(const char *path) {
  struct sockaddr_un sa;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof sa.sun_path) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(sa.sun_path, path);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pf = {fd, POLLOUT, 0};
        if (poll(&pf, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Moves what arrives on `from` to `to` until `from` ends, through the kernel alone (splice)
 * where one side is a pipe, as the engine's exec gives its standard streams, else through a
 * large buffer. Returns 0 when `from` ended, -1 when `to` failed.
 *
 * A splice that waits holds the pipe's lock all the while: waiting for the socket, it would
 * keep the pipe's other end (the engine's exec, which may be writing our input while we write
 * its output) from the pipe altogether, and the streams would stop for good. So no splice
 * waits: each runs once both sides are ready and moves what it can at once. */
enum { kPiece = 1 << 20 };

static int waitFor(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

static int copyByBuffer(int from, int to) {
  static __thread char *buf;
  if (!buf && !(buf = malloc(kPiece))) return -1;
  for (;;) {
    ssize_t n = read(from, buf, kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (waitFor(from, POLLIN) != 0) return 0;
      continue;
    }
    if (n <= 0) return 0;
    if (writeAll(to, buf, (size_t)n) != 0) return -1;
  }
}

static int copy(int from, int to) {
  /* A larger pipe takes more per wake-up; refused or not, the copy works. */
  (void)fcntl(from, F_SETPIPE_SZ, kPiece);
  (void)fcntl(to, F_SETPIPE_SZ, kPiece);
  for (;;) {
    if (waitFor(from, POLLIN) != 0 || waitFor(to, POLLOUT) != 0) return 0;
    ssize_t n = splice(from, NULL, to, NULL, kPiece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EINVAL) return copyByBuffer(from, to); /* neither side a pipe */
    /* Which side failed is not said: a closed destination ends the copy either way. */
    return errno == EPIPE ? -1 : 0;
  }
}

/* Standard input to the daemon on a thread of its own, the daemon to standard output on the
 * main one: a single thread writing one way would stop reading the other, and a peer that
 * echoes would then wait for it while it waits for the peer. */
static int relaySock;

static void *upstream(void *arg) {
  (void)arg;
  (void)copy(0, relaySock);
  shutdown(relaySock, SHUT_WR);
  return NULL;
}

static int relay(int sock) {
  pthread_t t;
  relaySock = sock;
  /* Neither direction may wait inside a splice (see copy). */
  (void)fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  if (pthread_create(&t, NULL, upstream, NULL) != 0) return 1;
  /* Once nothing more comes from the daemon, what the client still sends has no reader. */
  return copy(sock, 1) == 0 ? 0 : 1;
}

/* The HTTP/2 client preface and an empty SETTINGS frame; the daemon answers with its SETTINGS. */
static int answers(int sock) {
  static const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  unsigned char head[9];
  size_t got = 0;
  if (writeAll(sock, preface, sizeof preface - 1) != 0) return 0;
  while (got < sizeof head) {
    ssize_t n = read(sock, head + got, sizeof head - got);
    if (n <= 0) return 0;
    got += (size_t)n;
  }
  return head[3] == 4; /* a SETTINGS frame */
}

int main(int argc, char **argv) {
  const char *addr = "unix:///run/craftmilld/craftmilld.sock";
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--addr") == 0) {
    addr = argv[i + 1];
    i += 2;
  }
  if (strncmp(addr, "unix://", 7) != 0) {
    fprintf(stderr, "mortise: unsupported address %s\n", addr);
    return 2;
  }
  const char *path = addr + 7;
  if (i < argc && strcmp(argv[i], "dial-stdio") == 0) {
    int sock = dial(path);
    if (sock < 0) {
      fprintf(stderr, "mortise: connecting to %s: %s\n", path, strerror(errno));
      return 1;
    }
    return relay(sock);
  }
  if (i + 1 < argc && strcmp(argv[i], "debug") == 0 && strcmp(argv[i + 1], "workers") == 0) {
    int sock = dial(path);
    if (sock < 0 || !answers(sock)) {
      fprintf(stderr, "mortise: the daemon at %s does not answer\n", path);
      return 1;
    }
    printf("ID\tPLATFORMS\n");
    return 0;
  }
  fprintf(stderr, "usage: mortise [--addr unix:///path] dial-stdio | debug workers\n");
  return 2;
}
