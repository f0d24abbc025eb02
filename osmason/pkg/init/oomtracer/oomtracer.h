// Task "oom tracer": logs every process the kernel's out-of-memory killer kills and counts
// each kill in the host's backend.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/ebpf/ebpf.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::oomtracer {

// What the task uses; an empty member takes the process's own.
struct Env {
  platform::ebpf::Loader* loader = nullptr;
  platform::kernel::Kernel* kernel = nullptr;
  // Counts one kill; the backend client "oom-tracer".
  std::function<base::Result<int64_t>(const base::Context&)> increaseOOMKills;
  int64_t pageSize = 0;
};

// Runs until ctx ends. Load and attach failures end it with the error; a refusal of the
// kernel interface is logged and ends it without one.
base::Error Run(const base::Context& ctx, Env env = {});

}  // namespace norvak::osmason::init::oomtracer
