// A snapshot of the VM's resources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::stats {

// Bytes; absent when unknown.
struct Disk {
  // An empty optional is not the same as 0, which is a known amount of zero bytes, and the two
  // compare unequal. Check for a value before reading one.
  std::optional<int64_t> AvailableBytes{};
  std::optional<int64_t> TotalBytes{};
  // Stored on its own rather than worked out from the other two, so it can be present while they
  // are absent.
  std::optional<int64_t> UsedBytes{};
  bool operator==(const stats::Disk&) const = default;
};
BOOST_DESCRIBE_STRUCT(Disk, (), (AvailableBytes, TotalBytes, UsedBytes))
NORVAK_TAGS(Disk, {"AvailableBytes", R"(json:"availableBytes")"}, {"TotalBytes", R"(json:"totalBytes")"}, {"UsedBytes", R"(json:"usedBytes")"})

struct RamCpu {
  // Under the defaulted comparison, a NaN here makes a snapshot unequal even to itself.
  double CpuPercentage{};
  // A plain integer, unlike the fields of Disk, so 0 can't be told from unknown.
  int64_t MemAvailableBytes{};
  int64_t MemBytes{};
  int64_t NumCpu{};
  bool operator==(const stats::RamCpu&) const = default;
};
BOOST_DESCRIBE_STRUCT(RamCpu, (), (CpuPercentage, MemAvailableBytes, MemBytes, NumCpu))
NORVAK_TAGS(RamCpu, {"CpuPercentage", R"(json:"cpuPercentage")"}, {"MemAvailableBytes", R"(json:"memAvailableBytes")"}, {"MemBytes", R"(json:"memBytes")"}, {"NumCpu", R"(json:"numCpu")"})

struct StatsSnapshot {
  // The qualified type is needed because the member reuses its name.
  stats::Disk Disk{};
  stats::RamCpu RamCpu{};
  bool operator==(const stats::StatsSnapshot&) const = default;
};
BOOST_DESCRIBE_STRUCT(StatsSnapshot, (), (Disk, RamCpu))
NORVAK_TAGS(StatsSnapshot, {"Disk", R"(json:"disk")"}, {"RamCpu", R"(json:"ramCpu")"})

}  // namespace norvak::backend::stats

NORVAK_JSON_EXTERN(norvak::backend::stats::Disk);
NORVAK_JSON_EXTERN(norvak::backend::stats::RamCpu);
NORVAK_JSON_EXTERN(norvak::backend::stats::StatsSnapshot);
