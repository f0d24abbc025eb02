// The memory-mapping probes: the kprobe programs of the object file "mmap.o", which is not
// part of init, attached to sys_mmap when the settings select Rosetta.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/ebpf/ebpf.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::ebpf {

struct BPFmmap {
  // Waits for the run configuration; false when ctx ended first.
  std::function<bool(const base::Context&)> metadataReady;
  // The flat setting useVirtualizationFrameworkRosetta.
  std::function<base::Result<bool>(const base::Context&)> useRosetta;
  platform::ebpf::Loader* loader = nullptr;
  platform::kernel::Kernel* kernel = nullptr;
  std::string object = "mmap.o";  // in init's working directory
};

// The run function of task "bpf mmap". A refusal of the kernel interface is logged, not
// returned.
base::Error RunBPFmmap(const base::Context& ctx, const BPFmmap& task);

// Loads object and attaches each of its programs as a kprobe on sys_mmap. The links stay
// for the life of the process; a failure detaches what this call attached.
base::Error loadBPF(platform::ebpf::Loader& loader, platform::kernel::Kernel& kernel,
                    const std::string& object = "mmap.o");

}  // namespace norvak::osmason::init::ebpf
