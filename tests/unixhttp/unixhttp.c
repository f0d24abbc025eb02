/* The backend of the product tests' extension: counts its starts in a file of its volume, then
 * answers every HTTP request on a Unix socket with that count. Static, for a busybox root. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: unixhttp SOCKET COUNTFILE\n");
    return 2;
  }
  long starts = 0;
  FILE* f = fopen(argv[2], "r");
  if (f) {
    if (fscanf(f, "%ld", &starts) != 1) starts = 0;
    fclose(f);
  }
  ++starts;
  f = fopen(argv[2], "w");
  if (!f || fprintf(f, "%ld\n", starts) < 0 || fclose(f) != 0) {
    perror(argv[2]);
    return 1;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  if (l < 0 || bind(l, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(l, 16) != 0) {
    perror(argv[1]);
    return 1;
  }
  char body[64], reply[256], req[4096];
  int n = snprintf(body, sizeof body, "starts=%ld\n", starts);
  int len = snprintf(reply, sizeof reply,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                     n, body);
  for (;;) {
    int c = accept(l, NULL, NULL);
    if (c < 0) continue;
    /* The request's head; its content does not matter. */
    ssize_t got = read(c, req, sizeof req);
    if (got > 0) (void)!write(c, reply, (size_t)len);
    close(c);
  }
}
