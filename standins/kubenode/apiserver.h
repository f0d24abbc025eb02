// The cluster's API server as the node stand-in plays it: HTTPS with the cluster's own tree
// (the server certificate, and client certificates checked against the cluster CA), answering
// the version, discovery, the node, its lease and the storage classes as far as kubectl and
// the host's start waits read them, and the workloads of workloads.h with the pods' exec
// (podexec.h). The kubelet's part is RenewLease: the lease exists from its first renewal on and
// its renew time moves with each. Other nodes join the table by registering (POST of their Node)
// and renewing their lease, with the cluster's bootstrap token or the administrator's
// certificate; each is Ready while its last renewal is younger than `readyFor`.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/loop.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/conn.h"
#include "standins/kubenode/noderuntime.h"

namespace norvak::proxy {
class Server;
}  // namespace norvak::proxy

namespace norvak::httpclient {
struct TLSConfig;
}  // namespace norvak::httpclient

namespace norvak::standins::kubenode {

struct APIServerOptions {
  std::string address = "127.0.0.1:6443";
  // The tree's folder: ca.crt, apiserver.crt and apiserver.key are read.
  std::string pkiDir;
  std::string nodeName = "norvak-desktop";
  // The engine that runs the pods' containers; empty: the node's own runtime runs them, when
  // it has one.
  std::string engineHost;
  NodeRuntimeOptions nodeRuntime;
  // Where the pods' configuration volumes are written; empty: a temporary folder of the
  // server's own, removed at Close.
  std::string stateDir;
  // Clients without a certificate are served the health checks a load balancer makes, and
  // refused everything else, as an API server with anonymous access to its health does.
  bool anonymousHealth = false;
  // Bearer users: token to user name. A client without a certificate that sends one of these
  // tokens is served as that user.
  std::map<std::string, std::string> bearerTokens;
  // The cluster's bootstrap token ("<id>.<secret>"); empty: none. Its holder may only register
  // a node and renew that node's lease. With anonymousHealth, anyone may read the cluster-info
  // ConfigMap, whose authority a joining node checks against its pin.
  std::string bootstrapToken;
  // Where the node table is written after each change, for the node's own kubectl: one line
  // per node, "<name> <role> <last renewal, Unix seconds>", this node first. Empty: not written.
  std::string nodesFile;
  base::Duration readyFor = std::chrono::seconds(40);
};

struct ExecCounts;

class APIServer {
 public:
  static base::Result<std::unique_ptr<APIServer>> Start(APIServerOptions options);
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // "127.0.0.1:port".
  const std::string& Addr() const { return listener_->Address(); }
  void RenewLease();
  // The exec upgrades served and the WebSocket ones refused.
  const ExecCounts& Execs() const;
  // Stops accepting, cuts open connections, waits for them to end and removes the pods'
  // containers.
  void Close();

  class Impl;

 private:
  APIServer() = default;
  void accept();

  std::shared_ptr<Impl> impl_;
  std::unique_ptr<netconn::SocketListener> listener_;
  std::shared_ptr<httpclient::TLSConfig> tls_;
  // Connections whose client certificate verified, and the others.
  std::unique_ptr<proxy::Server> http_, anonymous_;
  base::LoopRegistration watch_;
  std::mutex mu_;
  bool closed_ = false;
  struct Served {
    std::shared_ptr<std::atomic<bool>> done;
    base::PoolJob job;
  };
  std::list<Served> conns_;
};

}  // namespace norvak::standins::kubenode
