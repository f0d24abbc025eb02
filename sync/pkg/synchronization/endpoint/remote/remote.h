// An endpoint served over one byte stream: the server side that runs a local endpoint for
// the requests it reads, and the client side that implements the endpoint interface by
// sending them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "sync/pkg/logging/logger.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/synchronization/endpoint/endpoint.h"
#include "sync/pkg/synchronization/endpoint/remote/protocol.h"

namespace norvak::sync::endpoint::remote {

// Turns the root a client asked for into the root served, or refuses it.
using RootResolver = std::function<base::Result<std::string>(const std::string& root)>;
// Tilde expansion and an absolute path: for servers whose clients may name any folder.
base::Result<std::string> NormalizeRoot(const std::string& root);

// Creates the endpoint for an initialisation request (the local endpoint in production).
using EndpointFactory = std::function<base::Result<std::unique_ptr<Endpoint>>(
    logging::Logger logger, const std::string& root, const std::string& session, synchronization::Version version,
    const synchronization::Configuration& configuration, bool alpha)>;

// Serves until the stream fails or a request cannot be served; owns and closes the stream.
base::Error ServeEndpoint(logging::Logger logger, std::unique_ptr<Connection> stream, const RootResolver& resolveRoot,
                          const EndpointFactory& newEndpoint);

// The client over an open connection, which it owns from here on.
base::Result<std::unique_ptr<Endpoint>> NewEndpoint(logging::Logger logger, std::unique_ptr<Connection> connection,
                                                    const std::string& root, const std::string& session,
                                                    synchronization::Version version,
                                                    const synchronization::Configuration& configuration, bool alpha);

}  // namespace norvak::sync::endpoint::remote
