// The daemon service: the engine's version and a client's request that the daemon stop.
// Its server also keeps the engine's data directory tidy for as long as it lives.
#pragma once

#include "base/channel.h"
#include "base/context.h"
#include "base/periodic.h"
#include "base/result.h"
#include "base/task.h"
#include "sync/pkg/service/daemon/daemon.pb.h"
#include "sync/pkg/service/rpc/rpc.h"

namespace norvak::sync::service::daemon {

using VersionRequest = ::daemonservice::VersionRequest;
using VersionResponse = ::daemonservice::VersionResponse;
using TerminateRequest = ::daemonservice::TerminateRequest;
using TerminateResponse = ::daemonservice::TerminateResponse;

inline constexpr const char* kVersionMethod = "/daemon.Daemon/Version";
inline constexpr const char* kTerminateMethod = "/daemon.Daemon/Terminate";

class DaemonServer {
 public:
  virtual ~DaemonServer() = default;
  virtual base::Result<VersionResponse> Version(const base::Context& ctx, const VersionRequest& request) = 0;
  virtual base::Result<TerminateResponse> Terminate(const base::Context& ctx, const TerminateRequest& request) = 0;
};

// Answers every method with the status Unimplemented.
class UnimplementedDaemonServer : public DaemonServer {
 public:
  base::Result<VersionResponse> Version(const base::Context& ctx, const VersionRequest& request) override;
  base::Result<TerminateResponse> Terminate(const base::Context& ctx, const TerminateRequest& request) override;
};

class Server final : public UnimplementedDaemonServer {
 public:
  // Starts the housekeeping: one pass now, then one a day until Shutdown, on the event loop's
  // pool.
  Server();
  ~Server() override { Shutdown(); }

  base::Result<VersionResponse> Version(const base::Context& ctx, const VersionRequest& request) override;
  // Never waits: a second request while one is pending is dropped.
  base::Result<TerminateResponse> Terminate(const base::Context& ctx, const TerminateRequest& request) override;
  void Shutdown();

  // Signals that a client asked the daemon to stop.
  base::Channel<bool> Termination{1};

 private:
  base::Periodic housekeeping_;
};

// The server must outlive the RPC server's calls.
void RegisterDaemonServer(rpc::Server& s, DaemonServer& server);

}  // namespace norvak::sync::service::daemon
