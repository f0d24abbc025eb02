// The built-in cluster's entries in a user distribution's kubeconfig, with a client
// certificate issued by the cluster's CA.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

inline constexpr const char* kKubeName = "norvak-desktop";

// existing (empty: none) with the built-in cluster's cluster, user and context, as the text
// to write. The client certificate in place is kept while the CA in pkiFolder signed it, its
// key matches and it stays valid for a day more; otherwise a new one is issued.
base::Result<std::string> updateKubeconfig(std::string_view existing, const std::string& pkiFolder, base::Time now);

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
