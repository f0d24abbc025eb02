/*
 * Answers two GET routes with JSON figures on memory, processor and disk use. The parsers turn the
 * text of kernel files into numbers or an error, and Reader joins them with the file reads and
 * with a timed wait between two processor samples. NewServer binds one shared, constant Reader to
 * both routes, and Run serves them on a listener. Nothing is cached between requests, so each
 * answer reflects the files as they are then.
 */
#include "osmason/pkg/init/vmstats/vmstats.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/atoi.h"
#include "base/file.h"
#include "base/format.h"
#include "base/regex.h"
#include "base/strings.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/telemetry/middleware/middleware.h"

NORVAK_JSON_INSTANTIATE(norvak::osmason::init::vmstats::ramCpuAnswer);
NORVAK_JSON_INSTANTIATE(norvak::osmason::init::vmstats::diskAnswer);

namespace norvak::osmason::init::vmstats {
namespace {

struct parser {
  base::Regexp freeMem = base::Regexp::MustCompile(R"(MemFree:\s+(\d+) kB)");
  base::Regexp totalMem = base::Regexp::MustCompile(R"(MemTotal:\s+(\d+) kB)");
  // The digit right after "cpu" keeps the aggregate line out, and a processor line with fewer than
  // ten counters doesn't match. The pattern below asks for a space there instead, which keeps the
  // processor lines out.
  base::Regexp numCPU = base::Regexp::MustCompile(R"(cpu\d+(\s+\d+){10})");
  base::Regexp cpuStats = base::Regexp::MustCompile(
      R"(cpu\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))");
};

// Compiled once and never freed, so requests can share it at any time, even during exit.
const parser& rgx() {
  static const auto* p = new parser();
  return *p;
}

// Counters far past any kernel's are refused rather than wrapped into a wrong answer.
base::Result<int64_t> sum(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return base::Error::New("counter out of range");
  return out;
}

base::Result<int64_t> kiB(std::string_view digits) {
  // The callers pass only digits matched by a pattern, so what can fail is the range. A number may
  // also fit here and overflow below: 9999999999999999 * 1024 exceeds an int64_t. That error is
  // worded like Atoi's own, so both read the same.
  auto n = base::Atoi<int64_t>(digits);
  if (!n.ok()) return n.error();
  int64_t out = 0;
  // The kernel's "kB" are units of 1024 bytes.
  if (__builtin_mul_overflow(*n, int64_t{1024}, &out)) return base::Errorf("strconv.Atoi: parsing %q: value out of range", digits);
  return out;
}

int64_t processorsOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // Used when the affinity mask can't be read or is empty. The floor of 1 covers sysconf's -1, as
  // the result becomes a divisor.
  return std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

base::Result<memInfo> parseProcMemInfo(std::string_view text) {
  auto total = rgx().totalMem.FindStringSubmatch(text);
  // A match has two entries, the whole text and the one group. The message differs by one letter
  // from the one for MemFree below, which tells the two cases apart.
  if (total.size() != 2) return base::Error::New("invalid regex match");
  auto free = rgx().freeMem.FindStringSubmatch(text);
  if (free.size() != 2) return base::Error::New("invalid regex matches");
  auto t = kiB(total[1]);
  if (!t.ok()) return t.error();
  auto f = kiB(free[1]);
  if (!f.ok()) return f.error();
  // Buffers and page cache count as used, as the desktop has always shown them.
  return memInfo{*t, *t - *f};
}

base::Result<procStats> parseProcStat(std::string_view text) {
  procStats s;
  s.numCPU = static_cast<int64_t>(rgx().numCPU.FindAllStringIndex(text, -1).size());
  if (s.numCPU == 0) return base::Error::New("invalid regex matches");
  auto all = rgx().cpuStats.FindAllStringSubmatch(text, -1);
  // Exactly one aggregate line is accepted; a second one is refused rather than one of the two
  // being picked.
  if (all.size() != 1) return base::Error::New("invalid regex matches");
  // Slot 0 stays unused so that the indexes equal the pattern's group numbers.
  int64_t c[11] = {};
  for (int i = 1; i <= 10; ++i) {
    auto n = base::Atoi<int64_t>(all[0][i]);
    if (!n.ok()) return n.error();
    c[i] = *n;
  }
  // Idle time is the idle and iowait counters together. For the counters 1 to 10 in order, idle is
  // 4 + 5 = 9 and the total below is 1 + ... + 8 = 36.
  auto idle = sum(c[4], c[5]);
  if (!idle.ok()) return idle.error();
  s.idle = *idle;
  // The guest counters are already inside user and nice.
  for (int i = 1; i <= 8; ++i) {
    auto t = sum(s.total, c[i]);
    if (!t.ok()) return t.error();
    s.total = *t;
  }
  return s;
}

base::Result<int64_t> parseCPUSet(std::string_view text) {
  const std::string trimmed(base::TrimSpace(text));
  auto parts = base::Split(trimmed, "-");
  // "2" gives one part and "1-2-3" three, so both stop here. "0-3,6" gives two and fails at the
  // number "3,6".
  if (parts.size() != 2) return base::Errorf("parsing cpuset: %s", trimmed);
  auto lo = base::Atoi<int64_t>(parts[0]);
  if (!lo.ok()) return base::Errorf("parsing cpuset: %s: %w", trimmed, lo.error());
  auto hi = base::Atoi<int64_t>(parts[1]);
  if (!hi.ok()) return base::Errorf("parsing cpuset: %s: %w", trimmed, hi.error());
  int64_t n = 0;
  // Both ends belong to the range, hence the added one: "0-3" gives 4. For "0-9223372036854775807"
  // that addition overflows and the text is refused.
  if (__builtin_sub_overflow(*hi, *lo, &n) || __builtin_add_overflow(n, int64_t{1}, &n)) {
    return base::Errorf("parsing cpuset: %s", trimmed);
  }
  return n;
}

double cpuUsedPercentage(const procStats& s1, const procStats& s2, int64_t usableCPUs) {
  // Equal totals would make the division below 0/0.
  if (s1.numCPU == 0 || s1.total == s2.total || usableCPUs <= 0) return 0;
  const double total = static_cast<double>(s2.total) - static_cast<double>(s1.total);
  const double idle = static_cast<double>(s2.idle) - static_cast<double>(s1.idle);
  // The counters are sums over all processors, so the busy share is scaled from numCPU to the
  // usable ones. With 4 processors, 200 ticks passed and 50 of them idle, the result is 75 for 4
  // usable and 100 for 3.
  return 100.0 * static_cast<double>(s1.numCPU) * (total - idle) / (total * static_cast<double>(usableCPUs));
}

Reader::Reader(Sources s) : s_(std::move(s)) {
  if (s_.usableCPUs <= 0) s_.usableCPUs = processorsOfThisProcess();
}

base::Result<procStats> Reader::sample() const {
  auto text = base::ReadFile(s_.procStat);
  if (!text.ok()) return text.error();
  return parseProcStat(*text);
}

base::Result<ramCpuAnswer> Reader::RamCpu(const base::Context& ctx) const {
  auto meminfo = base::ReadFile(s_.meminfo);
  if (!meminfo.ok()) return base::Wrap(meminfo.error(), "reading /proc/meminfo");
  auto mem = parseProcMemInfo(*meminfo);
  if (!mem.ok()) return mem.error();

  // Each request takes its own two samples: concurrent requests share nothing.
  auto s1 = sample();
  if (!s1.ok()) return s1.error();
  // A context that ends during the wait ends the request here, without a second sample.
  if (ctx.WaitFor(s_.sampleSpan)) return ctx.Err();
  auto s2 = sample();
  if (!s2.ok()) return s2.error();

  ramCpuAnswer a;
  a.memAvailableBytes = mem->totalBytes;
  a.memBytes = mem->usedBytes;
  // The share rests on usableCPUs; the cpuset read below changes only the count reported.
  a.cpuPercentage = cpuUsedPercentage(*s1, *s2, s_.usableCPUs);
  a.numCpu = s1->numCPU;
  // Only a single range counts; any other form leaves the kernel's count.
  if (auto set = base::ReadFile(s_.cpuset); set.ok()) {
    if (auto n = parseCPUSet(*set); n.ok()) a.numCpu = *n;
  }
  return a;
}

base::Result<diskAnswer> Reader::Disk() const {
  struct statvfs st {};
  if (::statvfs(s_.statsDir.c_str(), &st) != 0) return base::PathErrno("statfs", s_.statsDir, errno);
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where that is zero.
  const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  diskAnswer a;
  a.totalBytes = static_cast<int64_t>(st.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for privileged users, while the used figure comes from
  // f_bfree. Available and used can therefore add up to less than the total.
  a.availableBytes = static_cast<int64_t>(st.f_bavail) * unit;
  a.usedBytes = static_cast<int64_t>(st.f_blocks - st.f_bfree) * unit;
  return a;
}

base::Result<std::unique_ptr<ipc::Server>> NewServer(Sources sources) {
  // Both handlers hold a copy of this pointer, so the Reader lives as long as either of them.
  auto reader = std::make_shared<const Reader>(std::move(sources));
  auto server = ipc::NewServer("stats", "stats");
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
  // A request that panics is reported with its stack, and each one is counted and timed.
  server->AddPanicHandler(bugsnag::PanicHandler);
  server->Use({telemetry::middleware::Middleware("stats")});
  // The desktop polls both all the time.
  server->LogFilter({"/vm/ram-cpu-usage", "/vm/disk-usage"});
  return server;
}

base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, Sources sources) {
  auto server = NewServer(sources);
  if (!server.ok()) return server.error();
  return (*server)->Run(ctx, listener);
}

}  // namespace norvak::osmason::init::vmstats
