// The kernel half of the registry allow-list: the egress filter loaded, its six maps pinned
// where the allow-list handler opens them, and its program attached to the cgroups whose
// traffic the policy restricts, each attachment pinned so that it outlives init's handles.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/ebpf/ebpf.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::dns {

struct kernelVersion {
  std::string raw;
  int major = 0, minor = 0, micro = 0;
};

base::Result<kernelVersion> parseKernelVersion(std::string_view text);

// Where the loading looks and pins; the VM's own paths by default.
struct BPFPaths {
  std::string bpffs = "/sys/fs/bpf";
  std::string cgroupRoot = "/sys/fs/cgroup";
  std::string procVersion = "/proc/version";
};

// The cgroups whose traffic the policy restricts: the engine daemon's and the build
// containers'.
inline const std::vector<std::string> kRestrictedCgroups = {"restricted", "norvak/millctl"};

base::Result<kernelVersion> getKernelVersion(const BPFPaths& paths = {});
base::Result<std::string> getCgroup(const std::string& name, const BPFPaths& paths = {});

struct BPFObjects {
  // The object files by the names init ships them under; the embedded ones by default.
  std::map<std::string, std::span<const uint8_t>> files;
  static BPFObjects Embedded();
};

// Loads "bpf.o" (or "bpf-legacy.o" where the kernel refuses it), pins its maps and attaches
// its egress program. Pins already there are replaced. On failure nothing it made stays:
// every attachment is detached and every pin it made removed.
base::Error LoadBPF(platform::ebpf::Loader& loader, platform::kernel::Kernel& kernel, const BPFPaths& paths = {},
                    const BPFObjects& objects = BPFObjects::Embedded());

}  // namespace norvak::osmason::init::dns
