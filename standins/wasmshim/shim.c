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

#define NAME "containerd-shim-norvakwasm-v1"
#define VERSION "0.1.0"
#define SERVICE "containerd.task.v2.Task"
/* The framed RPC's own limit on a message. */
#define MESSAGE_MAX (4u << 20)
#define CLIENTS 16
/* gRPC's status code for a call the server does not implement. */
#define UNIMPLEMENTED 12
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

/* Protobuf: a varint, a length-delimited field, a varint field. */
static size_t put_varint(uint8_t *p, uint64_t v) {
  size_t n = 0;
  do {
    p[n++] = (uint8_t)((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return n;
}
static size_t put_bytes(uint8_t *p, int field, const void *data, size_t len) {
  size_t n = put_varint(p, (uint64_t)field << 3 | 2);
  n += put_varint(p + n, len);
  memcpy(p + n, data, len);
  return n + len;
}
static size_t put_uint(uint8_t *p, int field, uint64_t v) {
  size_t n = put_varint(p, (uint64_t)field << 3);
  return n + put_varint(p + n, v);
}

static int get_varint(const uint8_t **p, const uint8_t *end, uint64_t *v) {
  *v = 0;
  for (int shift = 0; shift < 64 && *p < end; shift += 7) {
    uint8_t b = *(*p)++;
    *v |= (uint64_t)(b & 0x7f) << shift;
    if (!(b & 0x80)) return 0;
  }
  return -1;
}

/* A request's service and method (fields 1 and 2); the rest is skipped. */
static int parse_request(const uint8_t *p, size_t len, char *service, char *method, size_t size) {
  const uint8_t *end = p + len;
  service[0] = method[0] = 0;
  while (p < end) {
    uint64_t key, v;
    if (get_varint(&p, end, &key)) return -1;
    switch (key & 7) {
      case 0:
        if (get_varint(&p, end, &v)) return -1;
        break;
      case 1:
        if (end - p < 8) return -1;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return -1;
        p += 4;
        break;
      case 2:
        if (get_varint(&p, end, &v) || v > (uint64_t)(end - p)) return -1;
        if ((key >> 3) == 1 || (key >> 3) == 2) {
          char *to = (key >> 3) == 1 ? service : method;
          size_t n = v < size - 1 ? (size_t)v : size - 1;
          memcpy(to, p, n);
          to[n] = 0;
        }
        p += v;
        break;
      default:
        return -1;
    }
  }
  return 0;
}

static int write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* A response frame on the request's stream: the payload, or a status when code is not 0. */
static int respond(int fd, uint32_t stream, int code, const char *message, const uint8_t *payload, size_t len) {
  uint8_t body[1024], status[512];
  size_t n = 0;
  if (code) {
    size_t s = put_uint(status, 1, (uint64_t)code);
    s += put_bytes(status + s, 2, message, strlen(message));
    n += put_bytes(body + n, 1, status, s);
  } else {
    n += put_bytes(body + n, 2, payload, len);
  }
  uint8_t head[10] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n,
                      (uint8_t)(stream >> 24), (uint8_t)(stream >> 16), (uint8_t)(stream >> 8), (uint8_t)stream,
                      2, 0};
  if (write_all(fd, head, sizeof head)) return -1;
  return write_all(fd, body, n);
}

struct client {
  int fd;
  uint8_t *buf;
  size_t have, want; /* want: the whole frame's size once its header is in */
};

/* Answers the whole frames in c's buffer. Returns 1 when the runtime asked the shim to leave,
 * -1 when the connection is to be dropped. */
static int serve_frames(struct client *c) {
  for (;;) {
    if (c->have < 10) return 0;
    uint32_t len = (uint32_t)c->buf[0] << 24 | (uint32_t)c->buf[1] << 16 | (uint32_t)c->buf[2] << 8 | c->buf[3];
    uint32_t stream = (uint32_t)c->buf[4] << 24 | (uint32_t)c->buf[5] << 16 | (uint32_t)c->buf[6] << 8 | c->buf[7];
    if (len > MESSAGE_MAX) return -1;
    c->want = 10 + (size_t)len;
    if (c->have < c->want) return 0;
    int leave = 0;
    if (c->buf[8] == 1) {
      char service[128], method[128], message[320];
      if (parse_request(c->buf + 10, len, service, method, sizeof service)) return -1;
      uint8_t payload[64];
      size_t n = 0;
      if (strcmp(service, SERVICE) != 0) {
        snprintf(message, sizeof message, "service %s: unknown service", service);
        if (respond(c->fd, stream, UNIMPLEMENTED, message, NULL, 0)) return -1;
      } else if (strcmp(method, "Connect") == 0) {
        n = put_uint(payload, 1, (uint64_t)getpid());
        n += put_bytes(payload + n, 3, VERSION, strlen(VERSION));
        if (respond(c->fd, stream, 0, NULL, payload, n)) return -1;
      } else if (strcmp(method, "Shutdown") == 0) {
        if (respond(c->fd, stream, 0, NULL, payload, 0)) return -1;
        leave = 1;
      } else {
        snprintf(message, sizeof message, "%s: %s runs no WebAssembly workloads: no engine is installed", method, NAME);
        if (respond(c->fd, stream, UNIMPLEMENTED, message, NULL, 0)) return -1;
      }
    }
    memmove(c->buf, c->buf + c->want, c->have - c->want);
    c->have -= c->want;
    c->want = 0;
    if (leave) return 1;
  }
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
