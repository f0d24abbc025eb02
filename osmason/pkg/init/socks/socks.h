// init's "socks" task: a SOCKS5 server on the VM's loopback at the port the settings name,
// published on the host's loopback for as long as it serves.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/services/services.h"

namespace norvak::osmason::init::socks {

struct Task {
  // Waits for init's metadata; false when ctx ended first.
  std::function<bool(const base::Context&)> metadataReady;
  // The SocksProxyPort setting.
  std::function<base::Result<int64_t>(const base::Context&)> settingsPort;
  // The backend's "/forwards/expose" and "/forwards/unexpose".
  std::function<base::Error(const base::Context&, const backend::ports::PortForward&)> expose, unexpose;
};

// The publication of port: the host's loopback port to the VM's.
backend::ports::PortForward Publication(int64_t port);

services::InitResult startSOCKS(const base::Context& ctx, Task t);

}  // namespace norvak::osmason::init::socks
