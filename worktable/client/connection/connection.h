// The HTTP transport of worktable's backend client: every dial opens corehost's backend pipe,
// whatever the request's address says.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::worktable::client::connection {

// Answers uncompressed, no proxy, each dial to pipePath (defaultPipePath when it is empty).
base::Result<std::shared_ptr<httpclient::Transport>> GetHTTPTransport(std::string pipePath,
                                                                      std::string defaultPipePath);

}  // namespace norvak::worktable::client::connection
