// The node's frontend gateway, for builds whose frontend runs on the client: a graph's local
// sources are pulled through the build's session into a result of their own, whose files the
// client reads; containers are folders of such results, and their processes are real child
// processes of this node (with a terminal when asked), so that input, output, size changes and
// signals can be watched; a build ends when the client returns its result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standins/craftmilld/gateway.grpc.pb.h"

namespace craftmilld {

namespace fe = tavro::craftmill::v1::frontend;

struct GatewayHost {
  // Pulls the named local folder of the build's session into dest.
  std::function<grpc::Status(const std::string& buildID, const std::string& name, const std::string& dest)> pull;
  // Adds one record of what the gateway was asked (method, a few names and values).
  std::function<void(const std::string& method, const std::map<std::string, std::string>& fields)> record;
};

class Gateway final : public fe::LLBBridge::Service {
 public:
  // caps: the capabilities announced, all of the gateway's own when empty; results are kept
  // beneath work.
  Gateway(GatewayHost host, std::vector<std::string> caps, std::string work);

  // The build's end as the client returned it, or Deadline exceeded after timeout; ends early
  // when the client cancels ctx.
  grpc::Status WaitReturn(grpc::ServerContext* ctx, const std::string& buildID, std::chrono::seconds timeout);

  grpc::Status Ping(grpc::ServerContext*, const fe::PingRequest*, fe::PongResponse* res) override;
  grpc::Status Solve(grpc::ServerContext* ctx, const fe::SolveRequest* req, fe::SolveResponse* res) override;
  grpc::Status ReadFile(grpc::ServerContext*, const fe::ReadFileRequest* req, fe::ReadFileResponse* res) override;
  grpc::Status ReadDir(grpc::ServerContext*, const fe::ReadDirRequest* req, fe::ReadDirResponse* res) override;
  grpc::Status StatFile(grpc::ServerContext*, const fe::StatFileRequest* req, fe::StatFileResponse* res) override;
  grpc::Status Evaluate(grpc::ServerContext*, const fe::EvaluateRequest* req, fe::EvaluateResponse*) override;
  grpc::Status Return(grpc::ServerContext* ctx, const fe::ReturnRequest* req, fe::ReturnResponse*) override;
  grpc::Status Warn(grpc::ServerContext* ctx, const fe::WarnRequest* req, fe::WarnResponse*) override;
  grpc::Status NewContainer(grpc::ServerContext*, const fe::NewContainerRequest* req,
                            fe::NewContainerResponse*) override;
  grpc::Status ReleaseContainer(grpc::ServerContext*, const fe::ReleaseContainerRequest* req,
                                fe::ReleaseContainerResponse*) override;
  grpc::Status ExecProcess(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<fe::ExecMessage, fe::ExecMessage>* stream) override;

 private:
  // The file's path beneath the result's folder; empty when the result is unknown or the
  // name would leave it.
  std::string beneath(const std::string& ref, const std::string& path);

  GatewayHost host_;
  std::vector<std::string> caps_;
  std::string work_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::map<std::string, grpc::Status> returns_;       // by build
  std::map<std::string, std::string> results_;        // result identifier to its folder
  std::map<std::string, std::string> containers_;     // container to its root folder
  int next_ = 0;
};

}  // namespace craftmilld
