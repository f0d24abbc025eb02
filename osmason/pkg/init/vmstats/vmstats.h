// The VM's statistics service on the guest-service socket "stats.sock": GET
// "/vm/ram-cpu-usage" and GET "/vm/disk-usage", computed afresh on each request from the
// kernel's /proc/stat and /proc/meminfo and from the file system of the VM's data disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/conn.h"

namespace norvak::ipc {
class Server;
}  // namespace norvak::ipc

namespace norvak::osmason::init::vmstats {

// The answers as this service writes them: records of its own, so that a key the host's
// client spells differently shows in the host's tests. "memAvailableBytes" holds the VM's
// total memory and "memBytes" the memory in use, as the desktop reads them.
struct ramCpuAnswer {
  double cpuPercentage = 0;
  int64_t memAvailableBytes = 0;
  int64_t memBytes = 0;
  int64_t numCpu = 0;
};
BOOST_DESCRIBE_STRUCT(ramCpuAnswer, (), (cpuPercentage, memAvailableBytes, memBytes, numCpu))

struct diskAnswer {
  std::optional<int64_t> availableBytes;
  std::optional<int64_t> totalBytes;
  std::optional<int64_t> usedBytes;
};
BOOST_DESCRIBE_STRUCT(diskAnswer, (), (availableBytes, totalBytes, usedBytes))

// One sample of /proc/stat, in the kernel's clock ticks.
struct procStats {
  int64_t numCPU = 0;
  int64_t idle = 0;
  int64_t total = 0;
};

struct memInfo {
  int64_t totalBytes = 0;
  int64_t usedBytes = 0;
};

// The readers of the kernel's files, on any text.
base::Result<memInfo> parseProcMemInfo(std::string_view text);
base::Result<procStats> parseProcStat(std::string_view text);
// The number of processors of a cpuset holding one range "min-max".
base::Result<int64_t> parseCPUSet(std::string_view text);
// The busy share of the processors between two samples, from 0 to 100 when all are usable.
double cpuUsedPercentage(const procStats& s1, const procStats& s2, int64_t usableCPUs);

struct Sources {
  std::string procStat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  // The engine's cpuset: where it holds one range, its processors are the count reported.
  std::string cpuset = "/sys/fs/cgroup/norvak/cpuset.cpus";
  // A folder on the data disk.
  std::string statsDir = "/var/lib/norvak/stats";
  base::Duration sampleSpan = std::chrono::seconds(1);
  // The processors this process may run on; 0 counts them when the reader is made.
  int64_t usableCPUs = 0;
};

class Reader {
 public:
  explicit Reader(Sources s = {});
  base::Result<ramCpuAnswer> RamCpu(const base::Context& ctx) const;
  base::Result<diskAnswer> Disk() const;

 private:
  base::Result<procStats> sample() const;

  Sources s_;
};

// Serves the two routes on listener until ctx ends.
base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, Sources sources = {});
// The server Run serves, for an owner that serves it from the event loop.
base::Result<std::unique_ptr<ipc::Server>> NewServer(Sources sources = {});

}  // namespace norvak::osmason::init::vmstats

NORVAK_JSON_EXTERN(norvak::osmason::init::vmstats::ramCpuAnswer);
NORVAK_JSON_EXTERN(norvak::osmason::init::vmstats::diskAnswer);
