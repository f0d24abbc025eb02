/* The first process of the cluster's load-balancer image. The cluster library writes HAProxy's
 * configuration into the container and sends process 1 a SIGHUP to reload it; the configuration
 * resolves the control-plane nodes through the engine's embedded name server at 127.0.0.11:53.
 * This init runs HAProxy in master-worker mode, hands it the signals a container's first process
 * gets (HUP reloads, TERM and INT stop), and answers on 127.0.0.11:53 by relaying each query to
 * the name server of /etc/resolv.conf, which on engines without an embedded server is the one
 * that knows the network's container names. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CONFIG "/usr/local/etc/haproxy/haproxy.cfg"
/* The image's own settings, read before the cluster's: HAProxy fits its connection limit to
 * the descriptors the engine grants instead of refusing to start. */
#define IMAGE_CONFIG "/usr/local/etc/haproxy/image.cfg"
#define LISTEN "127.0.0.11"
/* Queries in flight at once; a reply that finds no slot (or a slot taken since) is dropped,
 * and the resolver asks again. */
#define SLOTS 64
#define QUERY_MAX 1500

struct slot {
  int fd; /* the socket the query went upstream on, -1 when free */
  struct sockaddr_in client;
  time_t sent;
};

static int upstream(struct sockaddr_in *out) {
  FILE *f = fopen("/etc/resolv.conf", "r");
  char line[256];
  int found = 0;
  if (!f) return 0;
  while (!found && fgets(line, sizeof line, f)) {
    char addr[64];
    if (sscanf(line, "nameserver %63s", addr) == 1 && strcmp(addr, LISTEN) != 0) {
      memset(out, 0, sizeof *out);
      out->sin_family = AF_INET;
      out->sin_port = htons(53);
      found = inet_pton(AF_INET, addr, &out->sin_addr) == 1;
    }
  }
  fclose(f);
  return found;
}

static pid_t start_haproxy(sigset_t *blocked) {
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_UNBLOCK, blocked, NULL);
    /* The master runs itself again by this name (in its wait mode, and on every reload). */
    execl("/usr/sbin/haproxy", "/usr/sbin/haproxy", "-W", "-db", "-f", IMAGE_CONFIG, "-f", CONFIG, (char *)NULL);
    perror("lbinit: haproxy");
    _exit(127);
  }
  return pid;
}

int main(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, NULL);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(53)};
  inet_pton(AF_INET, LISTEN, &at.sin_addr);
  if (sfd < 0 || dns < 0 || bind(dns, (struct sockaddr *)&at, sizeof at) != 0) {
    perror("lbinit: listening on " LISTEN ":53");
    return 1;
  }
  struct sockaddr_in server;
  int relay = upstream(&server);
  if (!relay) fprintf(stderr, "lbinit: no name server in /etc/resolv.conf; names are not relayed\n");

  pid_t haproxy = start_haproxy(&set);
  if (haproxy < 0) {
    perror("lbinit: fork");
    return 1;
  }
  struct slot slots[SLOTS];
  for (int i = 0; i < SLOTS; i++) slots[i].fd = -1;
  char buf[QUERY_MAX];
  int status = 0;
  for (;;) {
    struct pollfd fds[2 + SLOTS];
    int n = 0;
    fds[n++] = (struct pollfd){.fd = sfd, .events = POLLIN};
    fds[n++] = (struct pollfd){.fd = dns, .events = POLLIN};
    for (int i = 0; i < SLOTS; i++) fds[n++] = (struct pollfd){.fd = slots[i].fd, .events = POLLIN};
    if (poll(fds, n, 1000) < 0 && errno != EINTR) return 1;
    time_t now = time(NULL);
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGCHLD) {
          pid_t done;
          while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            if (done == haproxy) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
        } else {
          kill(haproxy, (int)si.ssi_signo);
        }
      }
    }
    if ((fds[1].revents & POLLIN) && relay) {
      struct sockaddr_in client;
      socklen_t len = sizeof client;
      ssize_t got = recvfrom(dns, buf, sizeof buf, 0, (struct sockaddr *)&client, &len);
      int i = 0;
      while (i < SLOTS && slots[i].fd >= 0) i++;
      if (got > 0 && i < SLOTS) {
        int up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (up >= 0 && sendto(up, buf, (size_t)got, 0, (struct sockaddr *)&server, sizeof server) == got) {
          slots[i] = (struct slot){.fd = up, .client = client, .sent = now};
        } else if (up >= 0) {
          close(up);
        }
      }
    }
    for (int i = 0; i < SLOTS; i++) {
      if (slots[i].fd < 0) continue;
      if (fds[2 + i].revents & POLLIN) {
        ssize_t got = recv(slots[i].fd, buf, sizeof buf, 0);
        if (got > 0) sendto(dns, buf, (size_t)got, 0, (struct sockaddr *)&slots[i].client, sizeof slots[i].client);
      } else if (now - slots[i].sent < 5) {
        continue;
      }
      close(slots[i].fd);
      slots[i].fd = -1;
    }
  }
}
