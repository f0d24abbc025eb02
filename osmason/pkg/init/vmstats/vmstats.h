// The VM's statistics service on the guest-service socket "stats.sock": GET
// "/vm/ram-cpu-usage" and GET "/vm/disk-usage", read from the VM's own cgroups (the root of
// its cgroup namespace) and from the file system of its data disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/conn.h"

namespace norvak::osmason::init::vmstats {

// The answers as this service writes them: records of its own, so that a key the host's
// client spells differently shows in the host's tests.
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

struct Sources {
  // The VM's cgroup hierarchies, as its cgroup namespace shows them.
  std::string cgroupRoot = "/sys/fs/cgroup";
  // Where the data disk is mounted.
  std::string dataDir = "/var/lib";
  // The machine's memory when the memory cgroup sets no limit.
  std::string meminfo = "/proc/meminfo";
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // How long the first CPU sample waits for the second when no earlier one is known.
  base::Duration firstSampleSpan = std::chrono::milliseconds(250);
};

class Reader {
 public:
  explicit Reader(Sources s = {}) : s_(std::move(s)) {}
  base::Result<ramCpuAnswer> RamCpu(const base::Context& ctx);
  base::Result<diskAnswer> Disk();

 private:
  struct sample {
    std::chrono::steady_clock::time_point at;
    int64_t cpuNanos = 0;
  };
  base::Result<sample> takeSample();

  Sources s_;
  std::mutex m_;
  std::optional<sample> last_;
};

// Serves the two routes on listener until ctx ends.
base::Error Run(const base::Context& ctx, platform::Listener& listener, Sources sources = {});

}  // namespace norvak::osmason::init::vmstats

NORVAK_JSON_EXTERN(norvak::osmason::init::vmstats::ramCpuAnswer);
NORVAK_JSON_EXTERN(norvak::osmason::init::vmstats::diskAnswer);
