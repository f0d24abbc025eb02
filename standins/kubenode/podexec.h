// A pod's exec subresource as the API server serves it: the request is upgraded to SPDY/3.1
// with the v4 channel protocol (a WebSocket upgrade is refused, so clients fall back to SPDY),
// and the command runs as an exec of the engine in the pod's container, its standard streams
// and its exit status carried on the client's streams.
#pragma once

#include <atomic>
#include <string>

namespace norvak::proxy {
class ResponseWriter;
struct Request;
}  // namespace norvak::proxy

namespace norvak::standins::kubenode {

class Workloads;

// What the exec subresource was asked, for tests that check the protocol a client chose.
struct ExecCounts {
  std::atomic<int> spdy{0}, websocketRefused{0};
};

void ServeExec(Workloads& workloads, ExecCounts& counts, proxy::ResponseWriter& w, proxy::Request& r,
               const std::string& ns, const std::string& pod);

}  // namespace norvak::standins::kubenode
