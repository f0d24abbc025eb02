#include "sync/pkg/service/daemon/daemon.h"

#include <chrono>

#include "sync/pkg/housekeeping/housekeeping.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::service::daemon {
namespace {

using namespace std::chrono_literals;

base::Error unimplemented(const char* method) {
  return rpc::StatusError(rpc::Code::Unimplemented, std::string("method ") + method + " not implemented");
}

}  // namespace

base::Result<VersionResponse> UnimplementedDaemonServer::Version(const base::Context&, const VersionRequest&) {
  return unimplemented("Version");
}

base::Result<TerminateResponse> UnimplementedDaemonServer::Terminate(const base::Context&, const TerminateRequest&) {
  return unimplemented("Terminate");
}

Server::Server()
    : housekeeping_("syncwright daemon housekeeping", base::Duration(0), []() -> base::Duration {
        housekeeping::Housekeep();
        return 24h;
      }) {}

void Server::Shutdown() { housekeeping_.Reset(); }

base::Result<VersionResponse> Server::Version(const base::Context&, const VersionRequest&) {
  VersionResponse r;
  r.set_major(syncwright::kVersionMajor);
  r.set_minor(syncwright::kVersionMinor);
  r.set_patch(syncwright::kVersionPatch);
  return r;
}

base::Result<TerminateResponse> Server::Terminate(const base::Context&, const TerminateRequest&) {
  (void)Termination.TrySend(true);
  return TerminateResponse();
}

void RegisterDaemonServer(rpc::Server& s, DaemonServer& server) {
  s.Register(kVersionMethod, rpc::Unary<VersionRequest, VersionResponse>(
                                 [&server](const base::Context& ctx, const VersionRequest& r) {
                                   return server.Version(ctx, r);
                                 }));
  s.Register(kTerminateMethod, rpc::Unary<TerminateRequest, TerminateResponse>(
                                   [&server](const base::Context& ctx, const TerminateRequest& r) {
                                     return server.Terminate(ctx, r);
                                   }));
}

}  // namespace norvak::sync::service::daemon
