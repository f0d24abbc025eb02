// The remote-build daemon's client: its five services on one connection to its pipe, whose
// name follows the service environment in use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cadenza/pkg/daemon/api/cadenza-daemon.pb.h"
#include "common/cmd/corehost/internal/cloud/clients.h"

namespace grpc {
class ClientContext;
template <class R>
class ClientReader;
}  // namespace grpc

namespace norvak::corehost::cloud {

// One engine watch stream of the daemon, ended when its context ends or the holder drops it.
class EngineWatch {
 public:
  EngineWatch(std::shared_ptr<grpc::ClientContext> cc, std::unique_ptr<grpc::ClientReader<::CloudEngineWatchResponse>> r,
              std::function<void()> forget);
  ~EngineWatch();
  // The next change; nullopt once the daemon ended the stream; an error once it failed.
  base::Result<std::optional<::CloudEngineWatchResponse>> Recv();
  // Ends the stream from any thread; Recv then returns.
  void Cancel();

 private:
  std::shared_ptr<grpc::ClientContext> cc_;
  std::unique_ptr<grpc::ClientReader<::CloudEngineWatchResponse>> reader_;
  std::function<void()> forget_;
  bool ended_ = false;
};

class CadenzaClient {
 public:
  explicit CadenzaClient(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  base::Result<::DaemonInfoReply> DaemonInfo(const base::Context& ctx);
  base::Result<::FileSyncCreateResponse> FileSyncCreate(const base::Context& ctx, const ::FileSyncCreateRequest& req);
  base::Result<::FileSyncDeleteResponse> FileSyncDelete(const base::Context& ctx, const ::FileSyncDeleteRequest& req);
  base::Result<::FileSyncListResponse> FileSyncList(const base::Context& ctx, const ::FileSyncListRequest& req);
  base::Result<::CloudEngineListResponse> CloudEngineList(const base::Context& ctx);
  // The stream lasts until ctx ends, the daemon ends it or the result is dropped.
  base::Result<std::unique_ptr<EngineWatch>> CloudEngineWatch(const base::Context& ctx);
  base::Result<::CloudEngineCreateResponse> CloudEngineCreate(const base::Context& ctx,
                                                              const ::CloudEngineCreateRequest& req);
  base::Result<::CloudEngineDeleteResponse> CloudEngineDelete(const base::Context& ctx, const std::string& name);
  base::Result<::CloudEngineSuspendResponse> CloudEngineSuspend(const base::Context& ctx, const std::string& name);
  base::Result<::CloudEngineResumeResponse> CloudEngineResume(const base::Context& ctx, const std::string& name);
  base::Result<::CloudEngineShareCreateResponse> CloudEngineShareCreate(const base::Context& ctx,
                                                                        const ::CloudEngineShareCreateRequest& req);
  base::Result<::CloudEngineShareDeleteResponse> CloudEngineShareDelete(const base::Context& ctx,
                                                                        const ::CloudEngineShareDeleteRequest& req);
  base::Result<::CloudEngineShareGetResponse> CloudEngineShareGet(const base::Context& ctx,
                                                                  const ::CloudEngineShareGetRequest& req);
  base::Result<::CloudEngineShareListResponse> CloudEngineShareList(const base::Context& ctx,
                                                                    const std::string& engineName);
  base::Result<::OrganizationListResponse> OrganizationList(const base::Context& ctx);

 private:
  std::shared_ptr<Connection> conn_;
};

// "npipe:////./pipe/cadenza-<environment>-daemon.grpc" for the environment now in use.
std::string CadenzaDaemonAddress();
// The remote-build daemon's client; nothing is dialled before the first call, and each dial
// names the pipe of the environment then in use. Fails only when the application's version
// cannot be read.
base::Result<std::shared_ptr<CadenzaClient>> NewCadenzaClient(StartedPid started = {});

}  // namespace norvak::corehost::cloud
