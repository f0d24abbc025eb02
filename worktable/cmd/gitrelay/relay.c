#define _GNU_SOURCE
/* The Git helper image's relay, built static so that the image needs nothing beside it.
 *
 *   git-credential-norvak-server credential   serves the container's credential helper: each
 *       question that arrives on its socket is written to standard output as one JSON line
 *       {"Command":op,"Text":lines}, and the answer read back from standard input, which ends
 *       with "\r\n", goes back to the asker. Its first line of output says it is ready.
 *   git-credential-norvak-server ssh          carries one agent connection on its socket over
 *       its standard streams.
 *   git-credential-norvak get|store|erase     (the same program under Git's helper name) asks
 *       the question Git gives it on standard input and prints the answer.
 *
 * Secrets only pass through; nothing is written to a file or a log. */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAX_TEXT 65536

static const char *credential_socket(void) {
  const char *s = getenv("NORVAK_CREDENTIAL_SOCK");
  return s && *s ? s : "/tmp/norvak-credential.sock";
}

static const char *ssh_socket(void) {
  const char *s = getenv("SSH_AUTH_SOCK");
  return s && *s ? s : "/tmp/norvak-ssh.sock";
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int listen_on(const char *path) {
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof a.sun_path) return -1;
  strcpy(a.sun_path, path);
  unlink(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  mode_t old = umask(0077); /* only the container's own user asks */
  int ok = fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd, 8) == 0;
  umask(old);
  return ok ? fd : -1;
}

static int dial(const char *path) {
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof a.sun_path) return -1;
  strcpy(a.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

/* The credential relay starts beside the clone, so Git may ask before it listens: the socket
 * that is not there yet (or not yet listening) is dialled again for a while. */
static int dial_relay(const char *path) {
  const struct timespec pause = {0, 5 * 1000 * 1000};
  for (int tries = 0; tries < 1000; tries++) { /* 5 s */
    int fd = dial(path);
    if (fd >= 0 || (errno != ENOENT && errno != ECONNREFUSED)) return fd;
    nanosleep(&pause, NULL);
  }
  return -1;
}

/* Reads to the end of the stream (at most MAX_TEXT bytes); the length, or -1. */
static ssize_t read_to_end(int fd, char *buf) {
  size_t n = 0;
  for (;;) {
    if (n == MAX_TEXT) return -1;
    ssize_t r = read(fd, buf + n, MAX_TEXT - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return (ssize_t)n;
    n += (size_t)r;
  }
}

/* The text as a JSON string, appended to out (room for 6 bytes a byte plus quotes). */
static size_t json_string(char *out, const char *s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;
  out[o++] = '"';
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      out[o++] = '\\';
      out[o++] = (char)c;
    } else if (c == '\n') {
      out[o++] = '\\';
      out[o++] = 'n';
    } else if (c < 0x20 || c == 0x7f) {
      memcpy(out + o, "\\u00", 4);
      o += 4;
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 15];
    } else {
      out[o++] = (char)c;
    }
  }
  out[o++] = '"';
  return o;
}

/* One question: its operation and text from the connection, the answer from the host. */
static int serve_question(int conn, char *in, size_t *held) {
  static char text[MAX_TEXT + 1], line[6 * MAX_TEXT + 64];
  ssize_t n = read_to_end(conn, text);
  if (n < 0) return 0;
  char *nl = memchr(text, '\n', (size_t)n);
  if (!nl) return 0;
  size_t oplen = (size_t)(nl - text);
  size_t o = 0;
  memcpy(line + o, "{\"Command\":", 11);
  o += 11;
  o += json_string(line + o, text, oplen);
  memcpy(line + o, ",\"Text\":", 8);
  o += 8;
  o += json_string(line + o, nl + 1, (size_t)n - oplen - 1);
  memcpy(line + o, "}\n", 2);
  o += 2;
  if (write_all(1, line, o) != 0) return -1;
  /* The answer ends at the first "\r\n": Git's own lines end with "\n" alone. */
  for (;;) {
    char *end = NULL;
    for (size_t i = 0; i + 1 < *held; i++) {
      if (in[i] == '\r' && in[i + 1] == '\n') {
        end = in + i;
        break;
      }
    }
    if (end) {
      size_t len = (size_t)(end - in);
      write_all(conn, in, len); /* an asker that left hears nothing more */
      memmove(in, end + 2, *held - len - 2);
      *held -= len + 2;
      return 0;
    }
    if (*held == MAX_TEXT) return -1;
    ssize_t r = read(0, in + *held, MAX_TEXT - *held);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    *held += (size_t)r;
  }
}

static int credential_server(void) {
  int l = listen_on(credential_socket());
  if (l < 0) {
    perror("listening for credential questions");
    return 1;
  }
  if (write_all(1, "ready\n", 6) != 0) return 1;
  static char in[MAX_TEXT];
  size_t held = 0;
  for (;;) {
    int conn = accept4(l, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0 && errno == EINTR) continue;
    if (conn < 0) return 1;
    int r = serve_question(conn, in, &held);
    close(conn);
    if (r < 0) return 0; /* the host has gone */
  }
}

/* Copies both ways until either side ends. */
static int splice_streams(int conn) {
  char buf[65536];
  struct pollfd p[2] = {{.fd = 0, .events = POLLIN}, {.fd = conn, .events = POLLIN}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < 2; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      if (write_all(i == 0 ? conn : 1, buf, (size_t)r) != 0) return 0;
    }
  }
}

static int ssh_server(void) {
  int l = listen_on(ssh_socket());
  if (l < 0) {
    perror("listening for the agent");
    return 1;
  }
  int conn;
  while ((conn = accept4(l, NULL, NULL, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (conn < 0) return 1;
  return splice_streams(conn);
}

static int helper(const char *action) {
  /* Git's helper actions as the host's credential operations. */
  const char *op = strcmp(action, "get") == 0     ? "fill"
                   : strcmp(action, "store") == 0 ? "approve"
                   : strcmp(action, "erase") == 0 ? "reject"
                                                  : NULL;
  if (!op) return 0; /* an action this helper does not know is ignored, as Git expects */
  static char text[MAX_TEXT];
  ssize_t n = read_to_end(0, text);
  if (n < 0) return 1;
  int fd = dial_relay(credential_socket());
  if (fd < 0) return 0; /* no relay: Git goes on without an answer */
  if (write_all(fd, op, strlen(op)) != 0 || write_all(fd, "\n", 1) != 0 || write_all(fd, text, (size_t)n) != 0) return 1;
  shutdown(fd, SHUT_WR);
  static char answer[MAX_TEXT];
  ssize_t a = read_to_end(fd, answer);
  if (a < 0) return 1;
  return write_all(1, answer, (size_t)a) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  const char *name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (strcmp(name, "git-credential-norvak") == 0) return argc > 1 ? helper(argv[1]) : 1;
  if (argc == 2 && strcmp(argv[1], "credential") == 0) return credential_server();
  if (argc == 2 && strcmp(argv[1], "ssh") == 0) return ssh_server();
  fprintf(stderr, "usage: %s credential|ssh\n", argv[0]);
  return 2;
}
