#include "common/pkg/system/hypervisor.h"

#include <fstream>
#include <string_view>

#include "base/strings.h"
#include "common/pkg/system/system.h"

namespace norvak::system {
namespace {

// Firmware tables stand in for the Win32_ComputerSystem and Win32_BaseBoard classes; a
// missing entry leaves its field empty, as a failed query does.
std::string dmi(const char* name) {
  std::ifstream in(std::string("/sys/class/dmi/id/") + name);
  std::string line;
  std::getline(in, line);
  return std::string(base::TrimSpace(line));
}

}  // namespace

std::string DetectHypervisor(const ComputerSystem& cs, const BaseBoard& board) {
  auto has = [](const std::string& s, std::string_view part) { return base::Contains(s, part); };
  if (has(cs.Manufacturer, "VMware") || has(cs.Model, "VMware")) return "vmware";
  if (has(cs.Manufacturer, "Parallels") || has(cs.Model, "Parallels") || has(board.Manufacturer, "Parallels") ||
      has(board.Product, "Parallels")) {
    return "parallels";
  }
  if (has(cs.Manufacturer, "Microsoft") && has(cs.Model, "Virtual Machine")) return "hyper-v";
  if (has(cs.Manufacturer, "QEMU")) return "qemu";
  static constexpr std::pair<std::string_view, std::string_view> kVendors[] = {
      {"innotek", "virtualbox"}, {"xen", "xen"}, {"amazon ec2", "aws"}, {"google", "gce"}, {"bochs", "bochs"}};
  std::string lower = base::ToLower(cs.Manufacturer);
  for (const auto& [key, name] : kVendors) {
    if (has(lower, key)) return std::string(name);
  }
  return "unknown";
}

base::Result<std::string> HostHypervisor() {
  ComputerSystem cs{.Manufacturer = dmi("sys_vendor"), .Model = dmi("product_name"),
                    .TotalPhysicalMemory = MemoryInfo().Total << 20};
  BaseBoard board{.Manufacturer = dmi("board_vendor"), .Product = dmi("board_name")};
  return DetectHypervisor(cs, board);
}

}  // namespace norvak::system
