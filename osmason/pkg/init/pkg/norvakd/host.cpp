#include "osmason/pkg/init/pkg/norvakd/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json_any.h"
#include "base/process.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/ports/ports.h"

namespace norvak::osmason::init::norvakd {

namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("norvakd"));
  return *log;
}

// An IP address literal in its canonical form; empty for anything else.
std::string ParseIP(const std::string& host) {
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, buf, sizeof(buf));
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return ::inet_ntop(AF_INET6, &v6, buf, sizeof(buf));
  return "";
}

base::Error RunService(const base::Context& ctx, const NFSOptions& opts, const std::string& name) {
  auto fd = opts.new_logger(name);
  if (!fd) return base::Errorf("creating logger: %w", fd.error());
  base::Command cmd(ctx, opts.service, {name, "start"});
  cmd.Stdout = base::Stdio::Fd(*fd);
  cmd.Stderr = base::Stdio::Fd(*fd);
  auto err = cmd.Run();
  ::close(*fd);
  if (err) return base::Errorf("starting %s: %w", name, err);
  return {};
}

}  // namespace

base::Result<DaemonJSON> getDaemonJSON(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("opening daemon.json: %w", base::PathErrno("open", path, errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  DaemonJSON out;
  if (auto err = base::json::Unmarshal(ss.str(), out)) return base::Errorf("decoding daemon.json: %w", err);
  return out;
}

std::optional<backend::ports::PortForward> metricsPort(const DaemonJSON& cfg) {
  auto it = cfg.find("metrics-addr");
  if (it == cfg.end()) {
    Log().Info("no metrics-addr in daemon.json: not exposing a metrics port");
    return std::nullopt;
  }
  if (!it->second.is_string()) {
    std::string value;
    if (it->second.is_null()) value = "<nil>";
    else if (auto text = base::json::Marshal(it->second); text.ok()) value = *text;
    Log().Warnf("metrics-addr in daemon.json is not a string: %v", value);
    return std::nullopt;
  }
  std::string addr = it->second.get<std::string>();
  auto hp = ports::SplitHostPort(addr);
  if (!hp.ok()) {
    Log().Warnf("metrics-addr in daemon.json should be of the form host:port: %s", addr);
    return std::nullopt;
  }
  const auto& [host, port_text] = *hp;
  std::string_view digits = port_text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    Log().Warnf("metrics-addr in daemon.json has an invalid port: %s", port_text);
    return std::nullopt;
  }
  if (negative) port = -port;
  backend::ports::PortForward pf;
  pf.Proto = "tcp";
  pf.OutIp = pf.InIp = ParseIP(host);
  pf.OutPort = pf.InPort = port;
  pf.Annotation = "norvakd metrics";
  return pf;
}

base::Error exposeMetrics(backend::Client& client, const std::string& path) {
  auto cfg = getDaemonJSON(path);
  if (!cfg) return base::Errorf("retrieving daemon.json: %w", cfg.error());
  auto pf = metricsPort(*cfg);
  if (!pf) return {};
  Log().Info("exposing metrics port on the host");
  return client.Expose(base::Context::Background(), *pf);
}

base::Error startNFS(const base::Context& ctx, const NFSOptions& opts) {
  Log().Info("starting rpcbind");
  if (auto err = RunService(ctx, opts, "rpcbind")) return err;
  Log().Info("starting nfs");
  std::error_code ec;
  fs::create_directories(opts.state_dir, ec);
  if (ec) return base::Errorf("mkdir -p %s: %w", opts.state_dir, base::Errno(ec.value()));
  return RunService(ctx, opts, "nfs-common");
}

base::Error ensureIPTablesReady(const std::string& path) {
  Log().Infof("creating %s file", path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) return base::Errorf("creating %s file: %w", path, base::PathErrno("open", path, errno));
  if (fd >= 0) ::close(fd);
  return {};
}

base::Result<std::string> resolveHostIP(const std::string& name) {
  Log().Info("resolving ", name, ". DNS");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string fqdn = name + ".";
  int rc = ::getaddrinfo(fqdn.c_str(), nullptr, &hints, &res);
  // The hosts file knows names without their final dot, and the system's resolver does not
  // strip it there: a name that only the hosts file holds is looked up again in that form.
  if (rc != 0 && ::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) rc = 0;
  if (rc != 0) {
    return base::Errorf("resolving %s: %w", name, base::Errorf("lookup %s: %s", fqdn, ::gai_strerror(rc)));
  }
  if (!res) return base::Errorf("%s resolved to 0 IPs", fqdn);
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof(buf));
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof(buf));
  }
  ::freeaddrinfo(res);
  return std::string(buf);
}

base::Result<std::string> getIPv4Address(const std::string& iface) {
  if (::if_nametoindex(iface.c_str()) == 0) return base::Error::New("Link not found");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errno(errno);
  base::Result<std::string> out = base::Errorf("no IPv4 address on %s", iface);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
    out = std::string(buf);
    break;
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<std::string> getCgroup2Root(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    struct stat st {};
    if (::stat((root + "/cgroup.controllers").c_str(), &st) == 0) {
      Log().Infof("detected cgroup2 on %s", root);
      return root;
    }
  }
  return base::Error::New("unable to detect cgroup2");
}

base::Error addToCgroup(pid_t pid, const std::string& name, const std::vector<std::string>& roots) {
  auto root = getCgroup2Root(roots);
  if (!root) return base::Errorf("getting cgroup2 root: %w", root.error());
  std::string dir = (fs::path(*root) / name).string();
  Log().Infof("adding process %d to %s", pid, dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("creating %s: %w", dir, base::Errno(ec.value()));
  std::string procs = dir + "/cgroup.procs";
  int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("opening %s: %w", procs, base::PathErrno("open", procs, errno));
  std::string text = std::to_string(pid);
  base::Error err;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err = base::Errorf("adding pid %d to cgroup %s: %w", pid, dir, base::PathErrno("write", procs, errno));
  }
  ::close(fd);
  return err;
}

}  // namespace norvak::osmason::init::norvakd
