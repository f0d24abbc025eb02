/*
 * Holds the steps node providers share, each usable without the others. The log wait runs its
 * command in a background task that writes into a pipe while the caller scans the other end; both
 * own one Waiting, so either may finish first. Port picks return an open socket along with the
 * number, and the log collectors run concurrently, each writing to a file from FileOnHost.
 */
#include "kubeclusters/pkg/cluster/internal/providers/common/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/task.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::common {
namespace {

namespace fs = std::filesystem;

// The command's end, kept for a waiter that may already have gone.
struct Waiting {
  // Kept here because the task may still be running the command after the caller has returned with
  // a match.
  exec::CmdPtr cmd;
  int r = -1, w = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> result;
  // Runs when both the caller and the task have let go. Until then the read end stays open, so a
  // command still writing after a match does not hit a broken pipe.
  ~Waiting() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

}  // namespace

const base::Regexp& NodeReachedCgroupsReadyRegexp() {
  // Compiled on the first call and kept for the life of the program, so the returned reference
  // stays valid.
  static const base::Regexp re = base::Regexp::MustCompile("Reached target .*Multi-User System.*|detected cgroup v1");
  return re;
}

base::Error WaitUntilLogRegexpMatches(const base::Context& ctx, exec::CmdPtr cmd, const base::Regexp& re) {
  auto st = std::make_shared<Waiting>();
  int fds[2];
  // Without O_CLOEXEC, unrelated child processes could inherit the write end, and the reader would
  // not see the end of the stream while they lived.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::WithStack(base::Errno(errno));
  st->r = fds[0];
  st->w = fds[1];
  st->cmd = std::move(cmd);
  base::ProcessTasks().Go("node log wait", [st](const base::Context&) {
    exec::FdWriter out(st->w);
    st->cmd->SetStdout(&out).SetStderr(&out);
    base::Error err = st->cmd->Run();
    std::lock_guard lock(st->mu);
    ::close(st->w);
    // Marks the descriptor as closed, since a second close in the destructor could hit a number
    // already reused for another file.
    st->w = -1;
    st->result = err;
    st->cv.notify_all();
  });
  bool matched = false;
  exec::FdReader in(st->r);
  // Returning false stops the scan, so nothing after the first match is read.
  base::Error scanErr = exec::ScanLines(in, [&](std::string_view line) {
    matched = re.MatchString(line);
    return !matched;
  });
  if (matched) return {};
  scanErr.IgnoreError();  // an unreadable stream ends like a stream that ended: the command tells why
  // Past the deadline the command's result is not waited for. Otherwise the stream has ended, but
  // the task closes the pipe before it stores the result, so the wait bridges that gap. A command
  // that succeeded without a match falls through to the last error.
  if (!(ctx.Deadline() && base::Now() >= *ctx.Deadline())) {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->result.has_value(); });
    if (*st->result) return errors::Wrap(*st->result, "failed to read logs");
  }
  return errors::Errorf("could not find a log line that matches %q", re.String());
}

PortReservation& PortReservation::operator=(PortReservation&& o) noexcept {
  // Without this test a self-assignment would release the very port it should keep.
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void PortReservation::Release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes Release harmless to repeat, as the destructor calls it again after an explicit call.
  fd_ = -1;
}

base::Result<FreePort> GetFreePort(const std::string& listenAddr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon occurs in IPv6 addresses but not in IPv4 ones, so it decides the family.
  if (listenAddr.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, listenAddr.c_str(), &a->sin6_addr) != 1) {
      return errors::Errorf("listen tcp [%s]:0: invalid address", listenAddr);
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    // An empty address leaves the zeroed field as it is, which means all IPv4 interfaces. The port
    // stays 0 in both families, asking the kernel to choose.
    if (!listenAddr.empty() && inet_pton(AF_INET, listenAddr.c_str(), &a->sin_addr) != 1) {
      return errors::Errorf("listen tcp %s:0: invalid address", listenAddr);
    }
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::WithStack(base::Errno(errno));
  // Owns the socket from here on, so each error return below closes it.
  PortReservation held(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
    return errors::WithStack(base::Errno(errno));
  }
  // The port the kernel chose can only be learned by asking the bound socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errors::WithStack(base::Errno(errno));
  const int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The socket moves to the caller and keeps the port taken; it must be released before another
  // process can bind that port.
  return FreePort{port, std::move(held)};
}

base::Result<FreePort> PortOrGetFreePort(int32_t port, const std::string& listenAddr) {
  if (port == -1) return FreePort{};
  if (port == 0) return GetFreePort(listenAddr);
  // A fixed port is passed on without a check that it is free, and with nothing reserved.
  return FreePort{port, {}};
}

base::Result<int> FileOnHost(const std::string& path) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    // Each new folder private to the user: a node's journal can hold tokens.
    fs::path made;
    // Walks from the top, so "/x/y/z" tries "/", "/x", "/x/y" and "/x/y/z" in turn. Folders
    // already there keep their mode.
    for (const auto& part : parent) {
      made /= part;
      if (fs::exists(made, ec)) continue;
      // EEXIST is no failure: the collectors run at once and may create the same folder between
      // the check and this call.
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return errors::WithStack(base::PathErrno("mkdir", made, errno));
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::WithStack(base::PathErrno("open", path, errno));
  // The caller owns the descriptor and has to close it.
  return fd;
}

base::Error CollectLogs(nodes::Node& node, const std::string& dir) {
  struct Collector {
    const char* file;
    const char* program;
    std::vector<std::string> args;
  };
  const std::vector<Collector> collectors = {
      {"kubernetes-version.txt", "cat", {"/kubox/version"}},
      {"journal.log", "journalctl", {"--no-pager"}},
      {"kubelet.log", "journalctl", {"--no-pager", "-u", "kubelet.service"}},
      {"containerd.log", "journalctl", {"--no-pager", "-u", "containerd.service"}},
      {"images.log", "crictl", {"images"}},
  };
  std::vector<errors::Task> tasks;
  for (const auto& c : collectors) {
    // node and dir are captured by reference, so AggregateConcurrent must not return before the
    // tasks are done; c is copied.
    tasks.push_back([&node, &dir, c] {
      auto fd = FileOnHost((fs::path(dir) / c.file).string());
      if (!fd.ok()) return fd.error();
      exec::FdWriter out(*fd);
      auto cmd = node.Command(c.program, c.args);
      // Both streams share the file, so the command's own error text ends up next to its output.
      cmd->SetStdout(&out).SetStderr(&out);
      base::Error err = cmd->Run();
      ::close(*fd);
      return err;
    });
  }
  return errors::AggregateConcurrent(std::move(tasks));
}

std::map<std::string, std::string> GetProxyEnvs(const pkg::internal::apis::config::Cluster& cfg,
                                                const std::function<std::string(const std::string&)>& lookup) {
  std::map<std::string, std::string> envs;
  for (const std::string name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = lookup(name);
    // The upper-case name wins. The value found is stored under both spellings, even if the
    // environment had two different ones.
    if (v.empty()) v = lookup(lower);
    if (v.empty()) continue;
    envs[name] = v;
    envs[lower] = v;
  }
  if (!envs.empty()) {
    std::string noProxy = envs["NO_PROXY"];
    if (!noProxy.empty()) noProxy += ",";
    noProxy += cfg.Networking.ServiceSubnet + "," + cfg.Networking.PodSubnet;
    envs["NO_PROXY"] = noProxy;
    envs["no_proxy"] = noProxy;
  }
  return envs;
}

std::function<std::string(const std::string&)> MakeNodeNamer(const std::string& cluster) {
  // Shared, because copying a std::function copies its captures: all copies must draw from one
  // count or names would repeat. There is no lock, so calls have to come one at a time.
  auto counter = std::make_shared<std::map<std::string, int>>();
  return [cluster, counter](const std::string& role) {
    // Counts start at 1 per role and the first gets no number: for "desktop", two workers and a
    // control-plane give "desktop-worker", "desktop-worker2" and "desktop-control-plane".
    const int n = ++(*counter)[role];
    return cluster + "-" + role + (n > 1 ? std::to_string(n) : "");
  };
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::common
