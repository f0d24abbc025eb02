// A small init for the local VM's tests: it serves one-line requests on the Hyper-V socket
// stand-in of the port given, and optionally keeps a counter ticking in a file (a process
// whose progress shows whether the VM is frozen).
//
//   localvm_testinit PORT [COUNTER_FILE]
//
// Requests: "ping", "read PATH", "stat PATH", "ls PATH", "write PATH TEXT", "hostname",
// "spawn", "poweroff", "exit N". Each gets one reply and the connection is closed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/conn.h"

namespace {


std::string Handle(const std::string& line, int* after) {
  std::string cmd = line.substr(0, line.find(' '));
  std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
  if (cmd == "ping") return "pong " + std::to_string(getpid());
  if (cmd == "read") {
    std::ifstream in(arg);
    if (!in) return std::string("error ") + strerror(errno);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  if (cmd == "stat") {
    struct stat st;
    if (lstat(arg.c_str(), &st) != 0) return std::string("error ") + strerror(errno);
    char buf[32];
    snprintf(buf, sizeof buf, "%o", st.st_mode);
    return buf;
  }
  if (cmd == "ls") {
    DIR* d = opendir(arg.c_str());
    if (!d) return std::string("error ") + strerror(errno);
    std::vector<std::string> names;
    while (auto* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  if (cmd == "write") {
    auto sp = arg.find(' ');
    std::ofstream out(arg.substr(0, sp));
    out << (sp == std::string::npos ? "" : arg.substr(sp + 1));
    return out ? "ok" : std::string("error ") + strerror(errno);
  }
  if (cmd == "hostname") {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
  }
  if (cmd == "spawn") {
    pid_t p = fork();
    if (p == 0) {
      close_range(3, ~0U, 0);  // the connection must end with the reply
      for (;;) pause();
    }
    return std::to_string(p);
  }
  if (cmd == "poweroff") {
    *after = -1;
    return "ok";
  }
  if (cmd == "exit") {
    *after = atoi(arg.c_str()) + 1;
    return "ok";
  }
  return "error unknown request";
}

void Tick(const char* file) {
  if (fork() != 0) return;
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) _exit(1);
  for (unsigned long n = 0;; n++) {
    char buf[32];
    int len = snprintf(buf, sizeof buf, "%020lu\n", n);
    [[maybe_unused]] auto w = pwrite(fd, buf, len, 0);
    usleep(2000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SOCKET_NAME [COUNTER_FILE]\n", argv[0]);
    return 2;
  }
  // Orphans of the VM are reaped by the kernel for us.
  signal(SIGCHLD, SIG_IGN);
  if (argc > 2) Tick(argv[2]);
  // The VM's socket folder is where the host meets the VM's sockets.
  const char* dir = getenv("NORVAK_VM_DIR");
  std::string path = std::string(dir != nullptr ? dir : "/run/vsock") + "/" + argv[1];
  auto ln = norvak::platform::ListenUnix(path, 0600, nullptr);
  if (!ln.ok()) {
    fprintf(stderr, "listen: %s\n", ln.error().Message().c_str());
    return 1;
  }
  for (;;) {
    auto conn = (*ln)->Accept(norvak::base::Context::Background());
    if (!conn.ok()) continue;
    std::string line;
    char c;
    while (true) {
      auto n = (*conn)->Read(&c, 1);
      if (!n.ok() || *n == 0 || c == '\n') break;
      line += c;
    }
    int after = 0;
    std::string reply = Handle(line, &after) + "\n";
    (*conn)->Write(reply.data(), reply.size()).IgnoreError();
    (*conn)->Close().IgnoreError();
    if (after < 0) {
      sync();
      reboot(RB_POWER_OFF);
    }
    if (after > 0) _exit(after - 1);
  }
}
