// The remote build service's build endpoint on loopback for tests, behind TLS with a certificate
// for "localhost": connections that speak HTTP/2 are a build engine node's gRPC, whose calls are
// answered only with a bearer token the registry's token realm issued for the builder, the
// service's request metadata and gzip-compressed requests (those that compress); every other connection goes to the
// registry, whose "/v2/" answers 401 without credentials (the status probe) and which serves the
// built images by digest. It records every call it reads. A test can have it refuse the next
// connections with an HTTP status, as a busy front of the service does.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/netconn/socket_listener.h"

namespace grpc {
class Server;
}

namespace norvak::standins::cloud {

struct BuildCall {
  std::string Method;  // "/tavro.craftmill.v1.Control/ListWorkers"
  std::multimap<std::string, std::string> Metadata;
  bool Compressed = false;   // its request arrived gzip-compressed
  uint32_t RequestSize = 0;  // of the request message as sent
  std::string Refused;      // empty: answered
};

// A connection the endpoint refused with a status (FailNext).
struct Refusal {
  bool GRPC = false;        // a gRPC call's stream; otherwise an HTTP/1.1 request
  std::string RequestLine;  // of an HTTP/1.1 request: "GET /v2/ HTTP/1.1"
  int Status = 0;
};

class BuildEndpoint {
 public:
  struct Options {
    // The served certificate (for "localhost") and its key, PEM.
    std::string CertPEM, KeyPEM;
    // The registry's plain address, host:port.
    std::string RegistryHost;
    // Whether a bearer token admits the builder "<account>/<builder>".
    std::function<bool(const std::string& token, const std::string& builder)> Admits;
    std::string Builder;
  };
  static base::Result<std::unique_ptr<BuildEndpoint>> Start(Options options);
  ~BuildEndpoint();
  BuildEndpoint(const BuildEndpoint&) = delete;
  BuildEndpoint& operator=(const BuildEndpoint&) = delete;

  // "tcp://localhost:port", as the service lists its instances.
  std::string Address() const { return "tcp://localhost:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::vector<BuildCall> Calls() const;
  // The next `count` connections get this HTTP status, with a Retry-After of that many seconds
  // when it is not negative: a gRPC connection as the status of its first call (then the
  // connection goes away, so the client's next call dials again), any other as the response
  // to its first request. Refusals asked for one after another are given in that order.
  void FailNext(int status, int count = 1, int retryAfter = -1);
  std::vector<Refusal> Refusals() const;
  void Close();

  class Node;

 private:
  BuildEndpoint() = default;
  void acceptLoop();
  void serve(std::unique_ptr<netconn::Conn> raw);
  void refuse(netconn::Conn& conn, bool grpcConn, std::string head, int status, int retryAfter);
  friend class Node;

  Options options_;
  int port_ = 0;
  std::unique_ptr<netconn::SocketListener> listener_;
  std::string nodeSocket_;
  std::string dir_;
  std::unique_ptr<Node> node_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::vector<BuildCall> calls_;
  std::vector<Refusal> refusals_;
  std::deque<std::pair<int, int>> failures_;  // status, Retry-After
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::vector<std::shared_ptr<netconn::Conn>> conns_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
  std::thread accept_;
};

}  // namespace norvak::standins::cloud
