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

// A served endpoint whose serving waits on the event loop between requests and during a
// poll, holding no thread there. Destroying it ends the serving (shutting the connection
// down) and waits for its end.
class ServedEndpoint {
 public:
  struct State;
  ~ServedEndpoint();
  ServedEndpoint(const ServedEndpoint&) = delete;
  ServedEndpoint& operator=(const ServedEndpoint&) = delete;

 private:
  friend base::Result<std::unique_ptr<ServedEndpoint>> ServeEndpointOnLoop(logging::Logger, std::unique_ptr<Connection>,
                                                                           const RootResolver&, const EndpointFactory&,
                                                                           std::function<void(base::Error)>);
  explicit ServedEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The initialisation is served before it returns (its failure is the result); then done is
// called once, from a pool worker, with what ServeEndpoint would have returned, before the
// owner's end returns; done may drop the owner.
base::Result<std::unique_ptr<ServedEndpoint>> ServeEndpointOnLoop(logging::Logger logger, std::unique_ptr<Connection> stream,
                                                                  const RootResolver& resolveRoot,
                                                                  const EndpointFactory& newEndpoint,
                                                                  std::function<void(base::Error)> done);

// The client over an open connection, which it owns from here on.
base::Result<std::unique_ptr<Endpoint>> NewEndpoint(logging::Logger logger, std::unique_ptr<Connection> connection,
                                                    const std::string& root, const std::string& session,
                                                    synchronization::Version version,
                                                    const synchronization::Configuration& configuration, bool alpha);

}  // namespace norvak::sync::endpoint::remote
