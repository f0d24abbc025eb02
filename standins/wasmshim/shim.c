/* The WebAssembly runtime shim of the installation's shims image, installed into the VM by its
 * lifecycle server. It speaks the container runtime's shim protocol far enough for the runtime
 * to start it, reach it and clean up after it:
 *   -v                          prints the shim's name and version;
 *   [flags] start               listens on a socket of its own beside the runtime's address,
 *                               leaves a server behind on it and prints its unix:// address;
 *   [flags] delete              removes that socket and prints the task's end (a protobuf
 *                               DeleteResponse) for the runtime's cleanup.
 * The server answers the task service's calls over the runtime's framed RPC: Connect with its
 * pid, Shutdown by leaving, and every other call with "unimplemented", since no WebAssembly
 * engine is in the image: a workload given to it fails with that reason instead of hanging. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "standins/wasmshim/frames.h"

#define CLIENTS 16
#define EXIT_KILLED 137

struct flags {
  const char *namespace, *address, *id, *bundle, *publish;
};

static int usage(const char *why) {
  fprintf(stderr, "%s: %s\nusage: %s [-namespace NS] [-address ADDR] [-publish-binary BIN] [-id ID] [-bundle DIR] [-debug] start|delete\n",
          NAME, why, NAME);
  return 2;
}

/* The server's socket: a name unique to the runtime, namespace and task, in the folder "s"
 * beside the runtime's own socket (so it lives and goes with the runtime's state). */
static int socket_path(const struct flags *f, char *out, size_t size) {
  uint64_t h = 1469598103934665603ull;
  const char *parts[] = {f->address, "/", f->namespace, "/", f->id};
  for (size_t i = 0; i < sizeof parts / sizeof *parts; i++) {
    for (const char *c = parts[i]; *c; c++) h = (h ^ (unsigned char)*c) * 1099511628211ull;
  }
  const char *slash = strrchr(f->address, '/');
  int dir = slash ? (int)(slash - f->address) : 1;
  const char *base = slash ? f->address : ".";
  int n = snprintf(out, size, "%.*s/s/%016llx", dir, base, (unsigned long long)h);
  if (n < 0 || (size_t)n >= size) return -1;
  return 0;
}

static void serve(int listener, const char *path) {
  struct client clients[CLIENTS];
  for (int i = 0; i < CLIENTS; i++) clients[i] = (struct client){.fd = -1};
  for (;;) {
    struct pollfd fds[1 + CLIENTS];
    fds[0] = (struct pollfd){.fd = listener, .events = POLLIN};
    for (int i = 0; i < CLIENTS; i++) fds[1 + i] = (struct pollfd){.fd = clients[i].fd, .events = POLLIN};
    if (poll(fds, 1 + CLIENTS, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
      int i = 0;
      while (i < CLIENTS && clients[i].fd >= 0) i++;
      if (fd >= 0 && i < CLIENTS) {
        clients[i] = (struct client){.fd = fd, .buf = malloc(10 + MESSAGE_MAX)};
        if (!clients[i].buf) {
          close(fd);
          clients[i].fd = -1;
        }
      } else if (fd >= 0) {
        close(fd);
      }
    }
    for (int i = 0; i < CLIENTS; i++) {
      struct client *c = &clients[i];
      if (c->fd < 0 || !(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(c->fd, c->buf + c->have, 10 + MESSAGE_MAX - c->have);
      int r = got > 0 ? (c->have += (size_t)got, serve_frames(c)) : -1;
      if (r == 1) {
        unlink(path);
        _exit(0);
      }
      if (r < 0) {
        close(c->fd);
        free(c->buf);
        *c = (struct client){.fd = -1};
      }
    }
  }
  unlink(path);
  _exit(1);
}

static int start(const struct flags *f) {
  char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
  if (socket_path(f, path, sizeof path)) {
    fprintf(stderr, "%s: the socket path beside %s is too long\n", NAME, f->address);
    return 1;
  }
  char dir[sizeof path];
  snprintf(dir, sizeof dir, "%s", path);
  *strrchr(dir, '/') = 0;
  if (mkdir(dir, 0711) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: creating %s: %s\n", NAME, dir, strerror(errno));
    return 1;
  }
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  memcpy(addr.sun_path, path, strlen(path) + 1);
  if (l < 0 || bind(l, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(l, 16) != 0) {
    fprintf(stderr, "%s: listening on %s: %s\n", NAME, path, strerror(errno));
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "%s: fork: %s\n", NAME, strerror(errno));
    unlink(path);
    return 1;
  }
  if (pid == 0) {
    /* The runtime reads the address until the output ends: the server keeps none of it. */
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    signal(SIGPIPE, SIG_IGN);
    serve(l, path);
  }
  printf("unix://%s", path);
  return fflush(stdout) == 0 ? 0 : 1;
}

/* Asks a server still on path to leave, as the runtime would, and waits a moment for its answer. */
static void shut_down(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  memcpy(addr.sun_path, path, strlen(path) + 1);
  struct timeval wait = {.tv_sec = 1};
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  uint8_t frame[128];
  size_t n = put_bytes(frame + 10, 1, SERVICE, strlen(SERVICE));
  n += put_bytes(frame + 10 + n, 2, "Shutdown", 8);
  uint8_t head[10] = {0, 0, 0, (uint8_t)n, 0, 0, 0, 1, 1, 0};
  memcpy(frame, head, sizeof head);
  if (write_all(fd, frame, 10 + n) == 0) {
    uint8_t answer[64];
    while (read(fd, answer, sizeof answer) > 0) {
    }
  }
  close(fd);
}

static int delete(const struct flags *f) {
  char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
  if (socket_path(f, path, sizeof path) == 0) {
    shut_down(path);
    unlink(path);
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint8_t at[32], out[64];
  size_t a = put_uint(at, 1, (uint64_t)now.tv_sec);
  if (now.tv_nsec) a += put_uint(at + a, 2, (uint64_t)now.tv_nsec);
  size_t n = put_uint(out, 2, EXIT_KILLED);
  n += put_bytes(out + n, 3, at, a);
  return fwrite(out, 1, n, stdout) == n && fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  struct flags f = {.namespace = "", .address = "", .id = "", .bundle = "", .publish = ""};
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    const char *name = argv[i] + (argv[i][1] == '-' ? 2 : 1);
    if (strcmp(name, "v") == 0 || strcmp(name, "version") == 0) {
      printf("%s:\n  Version:  %s\n", NAME, VERSION);
      return 0;
    }
    if (strcmp(name, "debug") == 0) continue;
    const char *eq = strchr(name, '=');
    size_t len = eq ? (size_t)(eq - name) : strlen(name);
    const char **to = NULL;
    if (len == 9 && strncmp(name, "namespace", len) == 0) to = &f.namespace;
    else if (len == 7 && strncmp(name, "address", len) == 0) to = &f.address;
    else if (len == 2 && strncmp(name, "id", len) == 0) to = &f.id;
    else if (len == 6 && strncmp(name, "bundle", len) == 0) to = &f.bundle;
    else if (len == 14 && strncmp(name, "publish-binary", len) == 0) to = &f.publish;
    if (!to) return usage("flag provided but not defined");
    if (eq) *to = eq + 1;
    else if (i + 1 < argc) *to = argv[++i];
    else return usage("flag needs an argument");
  }
  if (i != argc - 1) return usage("one action is needed");
  if (strcmp(argv[i], "start") == 0 || strcmp(argv[i], "delete") == 0) {
    if (!f.address[0] || !f.id[0]) return usage("-address and -id are needed");
    return strcmp(argv[i], "start") == 0 ? start(&f) : delete(&f);
  }
  return usage("unknown action");
}
