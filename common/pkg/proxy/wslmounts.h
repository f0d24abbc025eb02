// What the router of a user's WSL distribution needs to publish a bind source of that
// distribution where the engine in the VM can see it, and to drop publications no container
// or service uses any more.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/proxy/mounts.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/swarm/service.h"

namespace norvak::proxy {

inline constexpr std::string_view kSourceKindWsl2DistroFile = "wsl2DistroFile";
inline constexpr std::string_view kSourceKindSocketWsl2 = "norvakSocketWsl2";

class WslMountManager {
 public:
  virtual ~WslMountManager() = default;
  // The path under which the VM sees the published source, and where the source lies.
  virtual base::Result<std::pair<std::string, RewriteMountSourceKind>> AddMount(const std::string& source,
                                                                               const std::string& propagation) = 0;
  // What has been published so far: taken before the containers and services are listed
  // for Sync, so that a source published while they are listed is not taken for unused.
  virtual uint64_t Mark() = 0;
  // Forgets the sources published up to mark that none of the containers and services binds.
  virtual base::Error Sync(uint64_t mark, const std::vector<engineclient::api::types::container::Summary>& containers,
                           const std::vector<engineclient::api::types::swarm::Service>& services) = 0;
};

}  // namespace norvak::proxy
