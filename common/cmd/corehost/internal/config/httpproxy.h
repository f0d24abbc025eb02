// The task-table rows that serve corehost's HTTP proxy to Windows programs, the VM and the
// Windows containers engine.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "common/pkg/services/services.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::idle {
class Monitor;
}

namespace norvak::corehost::config {

using TaskInits = std::map<std::string, std::function<::norvak::services::InitResult(const base::Context&)>>;

// Adds the rows "HTTP proxy for Dashboard", "HTTP proxy for VM", the two of "HTTP proxy for
// norvakd", "HTTP proxy for VM volume-contents" and the two of the registry pull proxy; `hostPipe` names
// the host pipes, `gateway` holds the virtual network's in-process listeners; `monitor`, the
// resource saver, hears of the traffic of VM services that counts as user activity and answers
// the volume-contents service's requests from its recording while it can.
void AddHTTPProxyTasks(TaskInits& tasks, const std::function<std::string(std::string_view)>& hostPipe,
                       std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway,
                       std::shared_ptr<idle::Monitor> monitor = nullptr);

}  // namespace norvak::corehost::config
