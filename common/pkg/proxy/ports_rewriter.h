// Host port bindings of container creates: the engine in the VM cannot bind host addresses, so
// what the client asked for goes into port labels and the engine gets bindings it can serve.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "common/pkg/proxy/mounts.h"

namespace norvak::proxy {

std::shared_ptr<PortsRewriter> NewPortsRewriter();

// A port spec ("8080", "8080/udp") as protocol ("tcp" when absent) and port.
base::Result<std::pair<std::string, uint16_t>> SplitPortSpec(std::string_view spec);


}  // namespace norvak::proxy
