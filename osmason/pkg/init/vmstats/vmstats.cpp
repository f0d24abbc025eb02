#include "osmason/pkg/init/vmstats/vmstats.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"

NORVAK_JSON_INSTANTIATE(norvak::osmason::init::vmstats::ramCpuAnswer);
NORVAK_JSON_INSTANTIATE(norvak::osmason::init::vmstats::diskAnswer);

namespace norvak::osmason::init::vmstats {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<int64_t> readNumber(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    long long v = std::stoll(*text, &used);
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A "key value" line of a file such as memory.stat, cpu.stat or /proc/meminfo.
std::optional<int64_t> keyed(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (!l.starts_with(key) || l.size() <= key.size()) continue;
    char sep = l[key.size()];
    if (sep != ' ' && sep != ':' && sep != '\t') continue;
    try {
      return static_cast<int64_t>(std::stoll(std::string(l.substr(key.size() + 1))));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// CPUs of a cpuset list such as "0-3,6".
int64_t countCPUs(std::string_view list) {
  int64_t n = 0;
  for (std::string_view part : base::Split(base::TrimSpace(list), ",")) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    try {
      if (dash == std::string_view::npos) {
        std::stoi(std::string(part));
        ++n;
      } else {
        int lo = std::stoi(std::string(part.substr(0, dash))), hi = std::stoi(std::string(part.substr(dash + 1)));
        if (hi >= lo) n += hi - lo + 1;
      }
    } catch (const std::exception&) {
      return 0;
    }
  }
  return n;
}

}  // namespace

base::Result<Reader::sample> Reader::takeSample() {
  const std::string& root = s_.cgroupRoot;
  for (const char* dir : {"cpuacct", "cpu,cpuacct", "cpuacct,cpu"}) {
    if (auto v = readNumber(root + "/" + dir + "/cpuacct.usage")) return sample{s_.now(), *v};
  }
  if (auto stat = readFile(root + "/cpu.stat")) {
    if (auto usec = keyed(*stat, "usage_usec")) return sample{s_.now(), *usec * 1000};
  }
  return base::Errorf("reading the VM's CPU time: no cpuacct.usage or cpu.stat under %s", root);
}

base::Result<ramCpuAnswer> Reader::RamCpu(const base::Context& ctx) {
  const std::string& root = s_.cgroupRoot;
  ramCpuAnswer a;
  a.numCpu = 0;
  for (const char* dir : {"cpuset/cpuset.cpus", "cpuset/cpuset.effective_cpus", "cpuset.cpus.effective"}) {
    if (auto list = readFile(root + "/" + dir); list && (a.numCpu = countCPUs(*list)) > 0) break;
  }
  if (a.numCpu <= 0) a.numCpu = std::max<int64_t>(1, ::sysconf(_SC_NPROCESSORS_ONLN));

  int64_t total = 0;
  if (auto meminfo = readFile(s_.meminfo)) total = keyed(*meminfo, "MemTotal").value_or(0) * 1024;
  std::optional<int64_t> usage = readNumber(root + "/memory/memory.usage_in_bytes");
  std::optional<int64_t> limit = readNumber(root + "/memory/memory.limit_in_bytes");
  std::string stat = readFile(root + "/memory/memory.stat").value_or("");
  if (!usage) {
    usage = readNumber(root + "/memory.current");
    limit = readNumber(root + "/memory.max");
    stat = readFile(root + "/memory.stat").value_or("");
  }
  if (!usage) return base::Errorf("reading the VM's memory use: no memory cgroup under %s", root);
  // A cgroup without a limit reports a huge one: the machine's memory bounds it then.
  if (limit && *limit > 0 && (total == 0 || *limit < total)) total = *limit;
  // Page cache the kernel takes back at once is not in use.
  int64_t inactive = keyed(stat, "total_inactive_file").value_or(keyed(stat, "inactive_file").value_or(0));
  int64_t used = std::clamp<int64_t>(*usage - inactive, 0, total > 0 ? total : *usage);
  a.memBytes = total;
  a.memAvailableBytes = std::max<int64_t>(0, total - used);

  auto now = takeSample();
  if (!now.ok()) return now.error();
  std::optional<sample> before;
  {
    std::lock_guard l(m_);
    before = last_;
  }
  if (!before || now->at - before->at > std::chrono::minutes(1) || now->at <= before->at) {
    before = *now;
    if (ctx.WaitFor(s_.firstSampleSpan)) return ctx.Err();
    now = takeSample();
    if (!now.ok()) return now.error();
  }
  {
    std::lock_guard l(m_);
    last_ = *now;
  }
  double wall = std::chrono::duration<double, std::nano>(now->at - before->at).count();
  if (wall > 0) {
    double busy = static_cast<double>(std::max<int64_t>(0, now->cpuNanos - before->cpuNanos));
    a.cpuPercentage = std::clamp(busy / (wall * static_cast<double>(a.numCpu)) * 100.0, 0.0, 100.0);
  }
  return a;
}

base::Result<diskAnswer> Reader::Disk() {
  struct statvfs st {};
  if (::statvfs(s_.dataDir.c_str(), &st) != 0) return base::PathErrno("statfs", s_.dataDir, errno);
  const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  diskAnswer a;
  a.totalBytes = static_cast<int64_t>(st.f_blocks) * unit;
  a.availableBytes = static_cast<int64_t>(st.f_bavail) * unit;
  a.usedBytes = static_cast<int64_t>(st.f_blocks - st.f_bfree) * unit;
  return a;
}

base::Error Run(const base::Context& ctx, platform::Listener& listener, Sources sources) {
  auto reader = std::make_shared<Reader>(std::move(sources));
  auto server = ipc::NewServer("stats", "init");
  server->GET("/vm/ram-cpu-usage", [reader](ipc::Session& s) -> base::Error {
    auto a = reader->RamCpu(s.RequestContext());
    if (!a.ok()) return a.error();
    return s.JsonResponse(*a);
  });
  server->GET("/vm/disk-usage", [reader](ipc::Session& s) -> base::Error {
    auto a = reader->Disk();
    if (!a.ok()) return a.error();
    return s.JsonResponse(*a);
  });
  return server->Run(ctx, listener);
}

}  // namespace norvak::osmason::init::vmstats
