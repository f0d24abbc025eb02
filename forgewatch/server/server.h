// forgewatch's HTTP server: the lock it holds on its folder, the listener, the three managers
// made lazily (and again on each request until all exist), the middleware every request
// passes, the error answer and the 17 routes of the desktop UI.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "forgewatch/api/api.h"

namespace norvak::ipc {
class HTTPContext;
class HTTPServer;
}  // namespace norvak::ipc

namespace norvak::forgewatch::server {

// How the managers are made; each is asked again until it succeeds.
struct Factories {
  std::function<base::Result<std::shared_ptr<api::BuilderManager>>()> builderManager;
  std::function<base::Result<std::shared_ptr<api::BuildStore>>()> buildStore;
  std::function<base::Result<std::shared_ptr<api::BuildManager>>(std::shared_ptr<api::BuilderManager>,
                                                                   std::shared_ptr<api::BuildStore>)>
      buildManager;
  // Tried before each initialisation; its failures are only logged.
  std::function<void()> engineProbe;
};

struct Options {
  // The folder of ".lock" and ".lastaccess".
  std::string folder;
  Factories factories;
  // The program logs at debug or trace level: the profiling server runs beside.
  bool profiling = false;
};

// Reports a failure as a crash report (metadata tab "request" when a request is given).
using Notifier = std::function<void(const base::Error& err)>;

class Server {
 public:
  // trustedPeers: every caller is the user's own, checked at accept (the pipe); only such
  // callers may name a local file to import.
  Server(Options opts, bool trustedPeers, Notifier notify);

  base::Error initManagers();
  // Middleware and routes.
  void Register(ipc::HTTPServer& s);
  // Recover and request log, and with managers the manager initialisation.
  void RegisterMiddleware(ipc::HTTPServer& s, bool managers);
  void errorHandler(const base::Error& err, ipc::HTTPContext& c);
  base::Error writeLastAccess();

  std::shared_ptr<api::BuilderManager> builderManager();
  std::shared_ptr<api::BuildManager> buildManager();
  std::shared_ptr<api::BuildStore> buildStore();
  bool trustedPeers() const { return trustedPeers_; }
  const Notifier& notify() const { return notify_; }

 private:
  Options opts_;
  bool trustedPeers_;
  Notifier notify_;
  std::mutex initManagersMu_;
  std::mutex managersMu_;  // guards the three below, read by each request
  std::shared_ptr<api::BuilderManager> builderManager_;
  std::shared_ptr<api::BuildStore> buildStore_;
  std::shared_ptr<api::BuildManager> buildManager_;
  std::string lastAccessWritten_;  // the last stamp written, under the last-access lock
};

// The 17 routes, bound to the server's managers as they stand when a request is handled.
void RegisterRoutes(Server& srv, ipc::HTTPServer& s);
// The profiling server on the loopback interface until ctx ends; one that cannot listen is
// logged and left out.
void serveProfiling(const base::Context& ctx, Server& srv);
void RegisterProfilingRoutes(ipc::HTTPServer& s);

// Takes the folder's lock shared, listens on addr (a loopback host:port, else a named pipe),
// serves until ctx ends, then closes, removes a socket path and releases the lock. Only a
// failure to start, or a server that stopped on its own, is an error.
base::Error StartServer(const base::Context& ctx, const std::string& addr, Options opts, Notifier notify);

// Splits "host:port" when the port is not empty.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace norvak::forgewatch::server
