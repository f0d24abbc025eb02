// A build whose logic runs here, as a frontend would on the engine: the engine is asked to solve
// nothing of its own, and the caller's build function drives the engine's frontend gateway
// for this build, through which it solves, reads results and runs processes.
//
//   auto res = Build(c, ctx, opt, "", [](const base::Context& ctx, gateway::Client& gw) { ... }, &ch);
#pragma once

#include <memory>
#include <string>

#include "buildengine/client/client.h"
#include "buildengine/client/solve.h"
#include "buildengine/frontend/gateway/bridge.h"
#include "buildengine/frontend/gateway/client.h"
#include "buildengine/util/apicaps/apicaps.h"

namespace norvak::buildengine::client {

namespace gateway = frontend::gateway;

inline constexpr const char* kBuildIDHeader = "craftmill-controlapi-buildid";

// opt.Frontend is ignored; opt.FrontendAttrs gets the attributes the engine was sent. An
// empty product is the exported product name. statusChan is closed when Build returns.
base::Result<SolveResponse> Build(const Client& c, const base::Context& ctx, SolveOpt& opt, std::string product,
                                  const gateway::BuildFunc& buildFunc, base::Channel<SolveStatus>* statusChan);

// The gateway as one build reaches it: every call names the build, and calls the engine's
// gateway does not offer are refused here (Evaluate falls back on a stat of the reference).
class gatewayClientForBuild final : public gateway::BridgeClient {
 public:
  gatewayClientForBuild(std::shared_ptr<gateway::BridgeClient> gw, std::string buildID)
      : gateway_(std::move(gw)), buildID_(std::move(buildID)) {}
  // The engine's gateway capabilities, once the gateway client has them.
  void setCaps(const util::apicaps::CapSet* caps) { caps_ = caps; }

  base::Error ResolveImageConfig(const base::Context& ctx, const gateway::fepb::ResolveImageConfigRequest& req,
                                 gateway::fepb::ResolveImageConfigResponse* res) override;
  base::Error ResolveSourceMeta(const base::Context& ctx, const gateway::fepb::ResolveSourceMetaRequest& req,
                                gateway::fepb::ResolveSourceMetaResponse* res) override;
  base::Error Solve(const base::Context& ctx, const gateway::fepb::SolveRequest& req,
                    gateway::fepb::SolveResponse* res) override;
  base::Error ReadFile(const base::Context& ctx, const gateway::fepb::ReadFileRequest& req,
                       gateway::fepb::ReadFileResponse* res) override;
  base::Error ReadDir(const base::Context& ctx, const gateway::fepb::ReadDirRequest& req,
                      gateway::fepb::ReadDirResponse* res) override;
  base::Error StatFile(const base::Context& ctx, const gateway::fepb::StatFileRequest& req,
                       gateway::fepb::StatFileResponse* res) override;
  base::Error Evaluate(const base::Context& ctx, const gateway::fepb::EvaluateRequest& req,
                       gateway::fepb::EvaluateResponse* res) override;
  base::Error Ping(const base::Context& ctx, const gateway::fepb::PingRequest& req,
                   gateway::fepb::PongResponse* res) override;
  base::Error Return(const base::Context& ctx, const gateway::fepb::ReturnRequest& req,
                     gateway::fepb::ReturnResponse* res) override;
  base::Error Inputs(const base::Context& ctx, const gateway::fepb::InputsRequest& req,
                     gateway::fepb::InputsResponse* res) override;
  base::Error NewContainer(const base::Context& ctx, const gateway::fepb::NewContainerRequest& req,
                           gateway::fepb::NewContainerResponse* res) override;
  base::Error ReleaseContainer(const base::Context& ctx, const gateway::fepb::ReleaseContainerRequest& req,
                               gateway::fepb::ReleaseContainerResponse* res) override;
  base::Result<std::unique_ptr<gateway::ExecStream>> ExecProcess(const base::Context& ctx) override;
  base::Error Warn(const base::Context& ctx, const gateway::fepb::WarnRequest& req,
                   gateway::fepb::WarnResponse* res) override;

 private:
  base::Context withBuildID(const base::Context& ctx) const;
  base::Error supports(const char* cap) const { return caps_ ? caps_->Supports(cap) : base::Error(); }

  std::shared_ptr<gateway::BridgeClient> gateway_;
  std::string buildID_;
  const util::apicaps::CapSet* caps_ = nullptr;
};

}  // namespace norvak::buildengine::client
