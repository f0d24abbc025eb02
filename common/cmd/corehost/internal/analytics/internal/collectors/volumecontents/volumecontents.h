// How many volumes the engine holds, for the heartbeat ("volumes_count"): the VM's
// volume-contents service counts them, reached over its host pipe.
#pragma once

#include <memory>
#include <string>

#include "base/describe.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"

namespace norvak::corehost::analytics::collectors::volumecontents {

// The service's answer to GET "/metrics".
struct Metrics {
  int64_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(Metrics, (), (Count))
NORVAK_TAGS(Metrics, {"Count", R"(json:"count")"})

// pipe: the service's host pipe. A service that does not answer leaves the count unset.
std::shared_ptr<::norvak::corehost::analytics::heartbeat::Collector> NewCollector(const std::string& pipe);

// Registers NewCollector(pipe) as "volume-contents".
void RegisterCollector(::norvak::corehost::analytics::heartbeat::Heartbeat& hb, const std::string& pipe);

}  // namespace norvak::corehost::analytics::collectors::volumecontents
