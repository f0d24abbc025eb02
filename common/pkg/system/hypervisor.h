// The hypervisor under which the host itself runs, for analytics and crash reports.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace norvak::system {

struct ComputerSystem {
  std::string Manufacturer;
  std::string Model;
  uint64_t TotalPhysicalMemory = 0;
};

struct BaseBoard {
  std::string Manufacturer;
  std::string Product;
};

// The hypervisor's name ("vmware", "parallels", "hyper-v", "qemu", a vendor-table name or
// "unknown"); the error is always empty.
base::Result<std::string> HostHypervisor();

// The naming rule behind HostHypervisor.
std::string DetectHypervisor(const ComputerSystem& cs, const BaseBoard& board);

}  // namespace norvak::system
