// A command run in a pod through the Kubernetes exec interface, as one network-style connection:
// what is written goes to the command's standard input, what is read comes from its standard
// output. The exec request is upgraded to SPDY/3.1 with the v4 channel protocol, whose error,
// standard input, output and error streams travel over one SPDY connection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::kubernetes::client {
class Client;
}

namespace norvak::buildplugin::driver::kubernetes::execconn {

struct ExecRequest {
  std::string Host;  // the API server's host, for the request's Host header
  // The exec subresource with its query: ".../pods/<pod>/exec?command=...&stdin=true&...".
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;  // credentials, user agent
};

// The exec session over transport, a connection to the API server (TLS already made where the
// server wants it). Closing the connection's write half ends the command's standard input.
base::Result<std::unique_ptr<netconn::Conn>> StreamExec(std::shared_ptr<netconn::Conn> transport, const ExecRequest& req);

// The command run in the pod's container through the cluster's exec subresource, its standard
// input and output as one connection with the placeholder addresses "dummy-0" (local) and
// "dummy-1" (remote) of network "dummy". The stream is set up before it returns, so that a pod
// or command that cannot be reached fails the call rather than the first read. Deadlines are
// ignored: the session's streams share one connection.
base::Result<std::unique_ptr<netconn::Conn>> ExecConn(const base::Context& ctx, norvak::kubernetes::client::Client& client,
                                                      const std::string& ns, const std::string& pod,
                                                      const std::string& container, const std::vector<std::string>& command);

}  // namespace norvak::buildplugin::driver::kubernetes::execconn
