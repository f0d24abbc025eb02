// The engine's frontend gateway service as the gateway client calls it: one method per call,
// each under a context that ends it and with the headers the context carries, failures coming
// back as the engine's typed errors. A wrapper (a build's, which names the build in every
// call and checks capabilities first) implements the same interface over another.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "buildengine/frontend/gateway/pb/gateway.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace norvak::buildengine::frontend::gateway {

namespace fepb = tavro::craftmill::v1::frontend;

// The process stream: messages both ways until either side ends it.
class ExecStream {
 public:
  virtual ~ExecStream() = default;
  virtual base::Error Send(const fepb::ExecMessage& m) = 0;
  // ErrEOF when the engine ended the stream cleanly.
  virtual base::Error Recv(fepb::ExecMessage& m) = 0;
};

class BridgeClient {
 public:
  virtual ~BridgeClient() = default;
  virtual base::Error ResolveImageConfig(const base::Context& ctx, const fepb::ResolveImageConfigRequest& req,
                                         fepb::ResolveImageConfigResponse* res) = 0;
  virtual base::Error ResolveSourceMeta(const base::Context& ctx, const fepb::ResolveSourceMetaRequest& req,
                                        fepb::ResolveSourceMetaResponse* res) = 0;
  virtual base::Error Solve(const base::Context& ctx, const fepb::SolveRequest& req, fepb::SolveResponse* res) = 0;
  virtual base::Error ReadFile(const base::Context& ctx, const fepb::ReadFileRequest& req,
                               fepb::ReadFileResponse* res) = 0;
  virtual base::Error ReadDir(const base::Context& ctx, const fepb::ReadDirRequest& req, fepb::ReadDirResponse* res) = 0;
  virtual base::Error StatFile(const base::Context& ctx, const fepb::StatFileRequest& req,
                               fepb::StatFileResponse* res) = 0;
  virtual base::Error Evaluate(const base::Context& ctx, const fepb::EvaluateRequest& req,
                               fepb::EvaluateResponse* res) = 0;
  virtual base::Error Ping(const base::Context& ctx, const fepb::PingRequest& req, fepb::PongResponse* res) = 0;
  virtual base::Error Return(const base::Context& ctx, const fepb::ReturnRequest& req, fepb::ReturnResponse* res) = 0;
  virtual base::Error Inputs(const base::Context& ctx, const fepb::InputsRequest& req, fepb::InputsResponse* res) = 0;
  virtual base::Error NewContainer(const base::Context& ctx, const fepb::NewContainerRequest& req,
                                   fepb::NewContainerResponse* res) = 0;
  virtual base::Error ReleaseContainer(const base::Context& ctx, const fepb::ReleaseContainerRequest& req,
                                       fepb::ReleaseContainerResponse* res) = 0;
  // The stream lives until ctx ends or it is dropped.
  virtual base::Result<std::unique_ptr<ExecStream>> ExecProcess(const base::Context& ctx) = 0;
  virtual base::Error Warn(const base::Context& ctx, const fepb::WarnRequest& req, fepb::WarnResponse* res) = 0;
};

// The service over a connection.
std::shared_ptr<BridgeClient> NewBridgeClient(std::shared_ptr<grpc::Channel> conn);

// ctx with one more header for the calls made under it.
base::Context AppendToOutgoingContext(const base::Context& ctx, std::string key, std::string value);
// The headers added to ctx, oldest first.
std::vector<std::pair<std::string, std::string>> OutgoingMetadata(const base::Context& ctx);

}  // namespace norvak::buildengine::frontend::gateway
