#include "osmason/pkg/init/pkg/kubernetes/control.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "osmason/pkg/init/pkg/kubernetes/log.h"
#include "engineclient/client/client.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::osmason::init::kubernetes {

namespace {

namespace container = engineclient::api::types::container;

class engineReader : public containerReader {
 public:
  explicit engineReader(engineclient::client::ClientPtr c) : c_(std::move(c)) {}
  base::Result<std::vector<container::Summary>> ContainerList(const base::Context& ctx,
                                                              const container::ListOptions& options) override {
    return c_->ContainerList(ctx, options);
  }

 private:
  engineclient::client::ClientPtr c_;
};

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

std::string ReadProcFile(pid_t pid, const char* name) {
  // Plain reads: a process may end between the listing and the read, which a stream would
  // turn into an exception.
  auto out = base::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
  return out.ok() ? std::move(*out) : std::string();
}

base::Result<std::vector<Process>> ListProcesses() {
  DIR* d = ::opendir("/proc");
  if (!d) return base::PathErrno("open", "/proc", errno);
  std::vector<Process> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    Process p{static_cast<pid_t>(pid), ""};
    auto comm = ReadProcFile(pid, "comm");
    p.Name = comm.substr(0, comm.find('\n'));
    out.push_back(std::move(p));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) { return a.Pid < b.Pid; });
  return out;
}

base::Result<std::map<std::string, std::string>> parseLabelsWithValue(const std::vector<std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& l : labels) {
    auto eq = l.find('=');
    if (eq == std::string::npos) return base::Errorf("invalid input %v, must be label=value", l);
    out[l.substr(eq + 1)] = l.substr(0, eq);
  }
  return out;
}

healthChecker newHealthChecker(const Config& cfg) {
  std::string host = cfg.engine_host;
  healthChecker h;
  h.newReader = [host]() -> base::Result<std::shared_ptr<containerReader>> {
    auto c = engineclient::client::NewClientWithOpts(
        {engineclient::client::WithHost(host), engineclient::client::WithTimeout(std::chrono::seconds(1))});
    if (!c) return c.error();
    return std::shared_ptr<containerReader>(std::make_shared<engineReader>(*c));
  };
  h.interval = cfg.poll;
  return h;
}

base::Error healthChecker::waitForSystemPods(const base::Context& ctx, const std::vector<std::string>& labels) const {
  auto wanted = parseLabelsWithValue(labels);
  if (!wanted) return base::Errorf("parsing labels: %w", wanted.error());
  auto next = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    bool logs = attempt % 5 == 1;
    if (logs) Log().Infof("checking kubernetes pods are running: %v", FormatMap(*wanted));
    auto found = checkForSystemPods(ctx, *wanted);
    if (!found) {
      if (logs) Log().Infof("checking for system pods: %v", found.error());
    } else if (*found) {
      return {};
    }
    // A ticker: the period counts from the previous tick, not from the end of the check.
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (ctx.WaitFor(next - now)) return ctx.Err();
  }
}

base::Result<bool> healthChecker::checkForSystemPods(const base::Context& ctx,
                                                      const std::map<std::string, std::string>& wanted) const {
  auto reader = newReader();
  if (!reader) return base::Errorf("creating a norvak client: %w", reader.error());
  container::ListOptions opts;
  opts.Filters.Add("label", "io.kubernetes.pod.namespace=kube-system");
  auto list = (*reader)->ContainerList(ctx, opts);
  if (!list) return base::Errorf("retrieving container list: %w", list.error());
  auto missing = wanted;
  for (const auto& c : *list) {
    if (c.State != "running" || !c.Labels) continue;
    for (auto it = missing.begin(); it != missing.end();) {
      auto l = c.Labels->find(it->second);
      if (l != c.Labels->end() && l->second == it->first) it = missing.erase(it);
      else ++it;
    }
  }
  return missing.empty();
}

base::Error stopRunningKubernetesContainers(const base::Context& ctx, const Config& cfg) {
  auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(cfg.engine_host)});
  if (!c) return Kube().Wrap(c.error(), "creating a norvak client");
  struct Closer {
    engineclient::client::ClientPtr c;
    ~Closer() { c->Close().IgnoreError(); }
  } closer{*c};
  container::ListOptions opts;
  opts.All = true;
  opts.Filters.Add("label", "io.kubernetes.container.name");
  auto list = (*c)->ContainerList(ctx, opts);
  if (!list) return Kube().Wrap(list.error(), "listing containers");
  for (const auto& ctr : *list) {
    if (auto err = (*c)->ContainerStop(ctx, ctr.ID, {})) {
      if (engineclient::errdefs::IsNotFound(err)) continue;
      return Kube().Wrapf(err, "stopping container id %s", ctr.ID);
    }
    if (auto err = (*c)->ContainerRemove(ctx, ctr.ID, {})) {
      if (engineclient::errdefs::IsNotFound(err) || engineclient::errdefs::IsConflict(err)) continue;
      return Kube().Wrapf(err, "removing container id %s", ctr.ID);
    }
  }
  return {};
}

base::Result<std::vector<Process>> matchProcesses(const Config& cfg, const std::vector<std::string>& names) {
  auto all = cfg.processes();
  if (!all) return base::Errorf("retrieving running processes: %w", all.error());
  std::vector<Process> out;
  for (const auto& p : *all) {
    if (p.Name.empty()) continue;
    if (std::find(names.begin(), names.end(), p.Name) != names.end()) out.push_back(p);
  }
  return out;
}

base::Error killProcesses(const Config& cfg, const std::vector<std::string>& names) {
  auto matched = matchProcesses(cfg, names);
  if (!matched) return matched.error();
  for (const auto& p : *matched) {
    if (::kill(p.Pid, SIGKILL) != 0 && errno != ESRCH) return base::Errorf("killing %s: %w", p.Name, base::Errno(errno));
  }
  return {};
}

base::Error waitForFiles(const base::Context& ctx, const std::vector<std::string>& paths, base::Duration timeout,
                         base::Duration interval) {
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + timeout;
  auto tick = start + interval;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto wake = std::min(tick, deadline);
    if (ctx.WaitFor(wake > now ? wake - now : base::Duration(0))) return ctx.Err();
    if (tick <= deadline) {
      bool all = true;
      for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
          all = false;
          break;
        }
      }
      if (all) return {};
      tick += interval;
      continue;
    }
    return base::Errorf("not all files found after %v timeout", base::FormatDuration(timeout));
  }
}

base::Result<bool> isCgroupV2(const Config& cfg) {
  std::string path = cfg.P("/sys/fs/cgroup/cgroup.controllers");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::PathErrno("stat", path, errno);
}

}  // namespace norvak::osmason::init::kubernetes
