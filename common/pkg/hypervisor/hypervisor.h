// The kinds of hypervisor behind the container modes, and what each offers the host.
#pragma once

#include <string>
#include <string_view>

namespace norvak::hypervisor {

enum class Hypervisor : int {
  Quarlen = 0,
  Qemu = 1,
  Libkrun = 2,
  VirtualizationFramework = 3,
  Windows = 4,
};

// "quarlen", "qemu", "libkrun", "virtualization.framework", "windows"; "unknown hypervisor" else.
std::string String(Hypervisor h);
// Whether the host reaches the VM's services over vsock (or Hyper-V sockets).
bool HasVsock(Hypervisor h);
// Whether descriptors are passed to the hypervisor rather than sockets shared by path.
bool UsesFDPassing(Hypervisor h);

// The kind behind a container mode: the four modes of other platforms have their own; every
// other mode, known or not, runs on Windows' hypervisor.
Hypervisor OfMode(std::string_view mode);

}  // namespace norvak::hypervisor
