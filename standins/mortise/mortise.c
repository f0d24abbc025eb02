/* The engine's command-line tool as a build node's target runs it, static so that it runs in a
 * bare image:
 *   mortise [--addr unix:///path] dial-stdio     relays standard input and output to the daemon
 *   mortise [--addr unix:///path] debug workers  exits 0 once the daemon answers (its HTTP/2
 *                                                settings come back), 1 otherwise
 * The daemon's socket is /run/craftmilld/craftmilld.sock unless --addr names another. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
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
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Standard input to the daemon on a thread of its own, the daemon to standard output on the
 * main one: a single thread writing one way would stop reading the other, and a peer that
 * echoes would then wait for it while it waits for the peer. */
static int relaySock;

static void *upstream(void *arg) {
  char buf[65536];
  (void)arg;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || writeAll(relaySock, buf, (size_t)n) != 0) break;
  }
  shutdown(relaySock, SHUT_WR);
  return NULL;
}

static int relay(int sock) {
  char buf[65536];
  pthread_t t;
  relaySock = sock;
  if (pthread_create(&t, NULL, upstream, NULL) != 0) return 1;
  for (;;) {
    ssize_t n = read(sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (writeAll(1, buf, (size_t)n) != 0) return 1;
  }
  /* Nothing more comes from the daemon: what the client still sends has no reader. */
  return 0;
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
