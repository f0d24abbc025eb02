// Task "vsock": the connect guard. Only init's services process may connect to the host's
// vsock address; every other process is refused, and each attempt is logged.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "platform/ebpf/ebpf.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::vsock {

// What the task uses; an empty member takes the process's own.
struct Env {
  platform::ebpf::Loader* loader = nullptr;
  platform::kernel::Kernel* kernel = nullptr;
  // The process allowed to reach the host; this one when 0.
  uint32_t allowedPid = 0;
};

// Runs until ctx ends; ready is called once the guard is in force and never when loading or
// attaching fails. A refusal of the kernel interface is logged and ends the task without
// error.
base::Error Run(const base::Context& ctx, const std::function<void()>& ready, Env env = {});

}  // namespace norvak::osmason::init::vsock
