// init's "host network" task: publishes on the host the ports that containers bind in the
// VM's host network, from the reports of an eBPF dataplane; with the feature off it drops
// every volatile forward the host still holds.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::init::hostnetwork {

struct Deps {
  // Waits for init's metadata; false when ctx ended first.
  std::function<bool(const base::Context&)> ready;
  // The HostNetworkingEnabled setting.
  std::function<base::Result<bool>(const base::Context&)> enabled;
  // The backend's "/forwards/flush-volatile" and its notification center.
  std::function<base::Error(const base::Context&)> flushVolatile;
  std::function<base::Error(const base::Context&, const std::string& message, const std::string& type)> notify;
  // Loads the dataplane and serves it until ctx ends.
  std::function<base::Error(const base::Context&)> loadBPF;
};

// Never fails: a dataplane that cannot run is reported and host networking stays off.
base::Error Run(const base::Context& ctx, const Deps& d);

}  // namespace norvak::osmason::init::hostnetwork
