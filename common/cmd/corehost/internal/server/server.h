// The three IPC servers that carry the backend's route groups: the Backend API (the UI, the
// command-line programs, the helpers and the VM), the CLI API (command-line plug-ins) and the
// GUI API (the feature routes and two stubs).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/loop.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "platform/conn.h"

namespace norvak::corehost::server {

// The Backend API's groups in registration order. A group whose subsystem is not built yet is
// left empty: its routes are not served (404) rather than answered with pretended data.
struct BackendGroups {
  ipc::Handler* analytics = nullptr;
  ipc::Handler* app = nullptr;
  ipc::Handler* certificates = nullptr;
  ipc::Handler* clicontext = nullptr;
  ipc::Handler* cloud = nullptr;
  ipc::Handler* compose = nullptr;
  ipc::Handler* constants = nullptr;
  ipc::Handler* containers = nullptr;
  ipc::Handler* diagnostics = nullptr;
  ipc::Handler* debug = nullptr;
  ipc::Handler* dashboard = nullptr;
  ipc::Handler* engine = nullptr;
  ipc::Handler* events = nullptr;
  ipc::Handler* experiments = nullptr;
  ipc::Handler* features = nullptr;
  ipc::Handler* filesharing = nullptr;
  ipc::Handler* cadenza = nullptr;
  ipc::Handler* httpproxy = nullptr;
  ipc::Handler* idle = nullptr;
  ipc::Handler* images = nullptr;
  ipc::Handler* install = nullptr;
  ipc::Handler* kubernetes = nullptr;
  ipc::Handler* ports = nullptr;
  ipc::Handler* pause = nullptr;
  ipc::Handler* profiling = nullptr;
  ipc::Handler* proxy = nullptr;
  ipc::Handler* locks = nullptr;
  ipc::Handler* syncwright = nullptr;
  ipc::Handler* notify = nullptr;
  ipc::Handler* registry = nullptr;
  ipc::Handler* registryaccess = nullptr;
  ipc::Handler* state = nullptr;
  ipc::Handler* stats = nullptr;
  ipc::Handler* system = nullptr;
  ipc::Handler* telemetry = nullptr;
  ipc::Handler* tests = nullptr;
  ipc::Handler* time = nullptr;
  ipc::Handler* update = nullptr;
  ipc::Handler* versions = nullptr;
  ipc::Handler* volumebackup = nullptr;
  ipc::Handler* wsl = nullptr;
  ipc::Handler* wasm = nullptr;
  ipc::Handler* clicompletion = nullptr;
  ipc::Handler* translume = nullptr;

  std::vector<ipc::Handler*> inOrder() const;
};

// Owns one IPC server; Start serves it on a listener until ctx ends.
class apiServer {
 public:
  explicit apiServer(std::shared_ptr<ipc::Server> server) : server(std::move(server)) {}
  virtual ~apiServer() = default;
  // No error when ctx ended; "server already running: ..." when one runs on the address.
  base::Error Start(const base::Context& ctx, netconn::SocketListener& listener);
  // The same from the event loop, holding no thread: returns at once, and calls finish once
  // serving has ended (with Start's result).
  void StartOnLoop(const base::Context& ctx, netconn::SocketListener& listener, std::function<void(base::Error)> finish);
  ipc::Server& ipcServer() { return *server; }

 private:
  std::shared_ptr<ipc::Server> server;
};

class BackendServer : public apiServer {
 public:
  BackendServer(std::shared_ptr<ipc::Server> server, base::Channel<ipc::ipcstream::Event>* proxyControl)
      : apiServer(std::move(server)), proxyControl_(proxyControl) {}
  ~BackendServer() override;

 private:
  // The "/proxy-control" stream's channel, published on until this server goes.
  base::Channel<ipc::ipcstream::Event>* proxyControl_;
};
class CLIServer : public apiServer {
  using apiServer::apiServer;
};
class GUIServer : public apiServer {
  using apiServer::apiServer;
};

// The Backend API's pipe, opened as soon as the backend holds its instance lock, long before
// its route groups exist: a caller waiting for the backend (the UI, the command line, the VM's
// init) has "/ping" answered from then on, and every other request waits for the whole router
// until the services serve the pipe, so that none is answered by a backend that is not there yet.
class BackendPipe {
 public:
  // Serves "/ping" on the listener from now on.
  static std::shared_ptr<BackendPipe> Open(std::unique_ptr<netconn::SocketListener> listener);
  ~BackendPipe();
  BackendPipe(const BackendPipe&) = delete;
  BackendPipe& operator=(const BackendPipe&) = delete;

  // The server on which the assembly registers the groups (NewBackendServer).
  const std::shared_ptr<ipc::Server>& Server() const { return server_; }
  // Serves every route until ctx ends, then calls finish once serving has ended. Once.
  void Serve(const base::Context& ctx, std::function<void(base::Error)> finish);
  // Ends the serving now, with a 503 for every request still waiting, and waits for its end: for
  // a start that fails before the services serve the pipe. Idempotent.
  void Close();

 private:
  explicit BackendPipe(std::unique_ptr<netconn::SocketListener> listener);
  void ended(base::Error err);

  const std::shared_ptr<ipc::Server> server_;
  const std::unique_ptr<netconn::SocketListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;  // under m_, with result_
  base::Error result_;
  std::function<void(base::Error)> finish_;  // under m_
  base::LoopRegistration stopWith_;
};

// pipe: the Backend API's pipe opened early, whose server takes the groups; null for a server of
// its own.
std::shared_ptr<BackendServer> NewBackendServer(const BackendGroups& groups,
                                                const std::shared_ptr<BackendPipe>& pipe = nullptr);
std::shared_ptr<CLIServer> NewCLIServer(ipc::Handler* analytics, ipc::Handler* features, ipc::Handler* syncwright,
                                        ipc::Handler* translume);
std::shared_ptr<GUIServer> NewGUIServer(ipc::Handler* features);

}  // namespace norvak::corehost::server
