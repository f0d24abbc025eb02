// Pieces shared by the plugin, cluster, node, task, service, secret and config calls.
#pragma once

#include <string>

#include "base/result.h"
#include "engineclient/client/answers.h"
#include "engineclient/client/client.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

// prefix + id. An identifier holding a "." or ".." path element fails (invalid parameter): the
// request path is cleaned before sending, so it would reach another route of the engine.
base::Result<std::string> objectPath(std::string_view kind, std::string_view prefix, std::string_view id);

// The "version" parameter of an update.
Query versionQuery(const types::swarm::Version& version);

// The log query of tasks and services; a `since` that does not convert is returned unchanged.
base::Result<Query> swarmLogsQuery(const types::container::LogsOptions& options);

}  // namespace norvak::engineclient::client
