/* A web server that keeps its connections: every request head it reads is answered with the same
 * small page in one send, and the connection stays open for the next. One process per
 * connection. Static, for a root that holds nothing but busybox. Given the port to listen on. */
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

static void serve(int conn) {
  char buf[8192];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(conn, buf + have, sizeof buf - have);
    if (n <= 0) return;
    have += (size_t)n;
    for (;;) {
      char* end = memmem(buf, have, "\r\n\r\n", 4);
      if (!end) break;
      if (write(conn, kAnswer, sizeof kAnswer - 1) != (ssize_t)(sizeof kAnswer - 1)) return;
      size_t used = (size_t)(end + 4 - buf);
      memmove(buf, buf + used, have - used);
      have -= used;
    }
    if (have == sizeof buf) return; /* a head this long is not one we answer */
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGCHLD, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 128) != 0) return 1;
  for (;;) {
    int conn = accept(listener, NULL, NULL);
    if (conn < 0) continue;
    if (fork() == 0) {
      close(listener);
      serve(conn);
      _exit(0);
    }
    close(conn);
  }
}
