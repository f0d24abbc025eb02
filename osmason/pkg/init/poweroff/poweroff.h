// Brings the VM down in a fixed order once init's services have returned: kill what is left,
// swap off, sync, unmount the data disks, let the log ring hand its last lines to the host,
// then power off. One 4 s budget covers it all.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "osmason/pkg/init/memlogd/memlogd.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::poweroff {

struct Mount {
  std::string dest;
  std::string tp;
  bool NeedToUnmount() const;
  bool UnmountLazily() const;
};

// The lines of /proc/mounts (at least four fields each), deepest mount points first where
// one lies under another, otherwise in the table's order.
std::vector<Mount> ParseMounts(std::istream& in);
void SortMounts(std::vector<Mount>& m);

// Whether a process with this executable path may be killed (empty: unreadable).
bool ShouldKill(int pid, int self, const std::string& exe);

// The ordered steps; the failures joined.
base::Error ShutdownSteps(const base::Context& ctx, platform::kernel::Kernel& k, bool wsl2, const std::string& swap);

// The whole sequence, then the kernel's power-off. Returns only when that does not happen.
void Shutdown(platform::kernel::Kernel& k, bool wsl2, const std::string& swap, memlogd::Memlogd* ring);

}  // namespace norvak::osmason::init::poweroff
