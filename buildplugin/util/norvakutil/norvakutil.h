// Engine API clients chosen by command-line context name, and the endpoint the store keys the
// current builder by.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "cli/context/norvak/endpoint.h"
#include "engineclient/client/client.h"

namespace norvak::cli::command {
class Cli;
}

namespace norvak::buildplugin::util::norvakutil {

// The engine of the context of that name, or, when no context has it, of the engine address the
// name is. It offers the engine API client's operations unchanged, so the client itself serves.
base::Result<engineclient::client::ClientPtr> NewClientAPI(cli::command::Cli& cli, const std::string& name);

// The engine endpoint of the context of that name; none when there is no such context.
base::Result<std::optional<cli::context::norvak::EndpointMeta>> GetNorvakEndpoint(cli::command::Cli& cli,
                                                                                 const std::string& name);

// The current context's name, or for the default context its engine host.
base::Result<std::string> GetCurrentEndpoint(cli::command::Cli& cli);

}  // namespace norvak::buildplugin::util::norvakutil
