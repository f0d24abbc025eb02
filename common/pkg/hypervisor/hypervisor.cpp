/*
 * Maps container mode strings to a hypervisor kind and answers by plain comparison what a kind
 * offers; a caller holding a mode goes through OfMode first, and no state is kept.
 */
#include "common/pkg/hypervisor/hypervisor.h"

namespace norvak::hypervisor {

std::string String(Hypervisor h) {
  switch (h) {
    case Hypervisor::Quarlen: return "quarlen";
    case Hypervisor::Qemu: return "qemu";
    case Hypervisor::Libkrun: return "libkrun";
    case Hypervisor::VirtualizationFramework: return "virtualization.framework";
    case Hypervisor::Windows: return "windows";
  }
  // Reached by values cast from outside the enumeration.
  return "unknown hypervisor";
}

bool HasVsock(Hypervisor h) {
  return h == Hypervisor::Quarlen || h == Hypervisor::Libkrun || h == Hypervisor::VirtualizationFramework ||
         h == Hypervisor::Windows;
}

bool UsesFDPassing(Hypervisor h) { return h == Hypervisor::Libkrun || h == Hypervisor::VirtualizationFramework; }

// Matches are exact and case-sensitive: "linux/QEMU" or an empty mode falls through to Windows.
Hypervisor OfMode(std::string_view mode) {
  if (mode == "linux/qemu") return Hypervisor::Qemu;
  if (mode == "linux/quarlen") return Hypervisor::Quarlen;
  if (mode == "linux/libkrun") return Hypervisor::Libkrun;
  if (mode == "linux/virtualization-framework") return Hypervisor::VirtualizationFramework;
  return Hypervisor::Windows;
}

}  // namespace norvak::hypervisor
