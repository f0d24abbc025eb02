/*
 * Runs a caller's build function against the engine's frontend gateway. Build lists the workers,
 * then starts a solve that names no frontend and gives it a callback; once the solve has a build
 * reference and a session, the callback creates the gateway client and runs the function. That
 * client's calls go through gatewayClientForBuild, which adds the build's identifier to the
 * outgoing context and checks optional calls against the engine's capabilities before forwarding
 * them.
 */
#include "buildengine/client/build.h"

#include "buildengine/util/apicaps/apicaps.h"

namespace norvak::buildengine::client {

namespace fepb = gateway::fepb;

base::Result<SolveResponse> Build(const Client& c, const base::Context& ctx, SolveOpt& opt, std::string product,
                                  const gateway::BuildFunc& buildFunc, base::Channel<SolveStatus>* statusChan) {
  // Closes the channel on every way out, including the early return when listing workers fails, so
  // a receiver is not left waiting. A null channel is skipped.
  struct closer {
    base::Channel<SolveStatus>* ch;
    ~closer() {
      if (ch) ch->Close();
    }
  } closeOnReturn{statusChan};
  // The frontend is cleared in a copy, so the caller's own options keep theirs. The attributes are
  // written back to opt, not to this copy.
  SolveOpt o = opt;
  o.Frontend.clear();
  if (product.empty()) product = util::apicaps::ExportedProduct;
  auto workers = c.ListWorkers(ctx);
  if (!workers.ok()) return base::Wrap(workers.error(), "listing workers for Build");
  // Converted before the solve starts, because the callback needs the finished list when it
  // creates the gateway client.
  std::vector<gateway::WorkerInfo> gwWorkers;
  for (const auto& w : *workers) {
    gateway::WorkerInfo gw{w.ID, w.Labels, {}};
    for (const auto& p : w.Platforms) {
      ::pb::Platform x;
      x.set_os(p.OS);
      x.set_architecture(p.Architecture);
      x.set_variant(p.Variant);
      x.set_osversion(p.OSVersion);
      for (const auto& f : p.OSFeatures) x.add_osfeatures(f);
      gw.Platforms.push_back(std::move(x));
    }
    gwWorkers.push_back(std::move(gw));
  }
  // Captures by reference, so it uses opt, product and gwWorkers in this frame and must not run
  // after Build has returned.
  runGatewayCB cb = [&](const base::Context&, const std::string& ref, const std::shared_ptr<session::Session>& s,
                        const std::map<std::string, std::string>& frontendAttrs) -> base::Error {
    // Entries sent to the engine replace the caller's of the same name; other entries of the
    // caller stay. The merged map is what the gateway client gets next.
    for (const auto& [k, v] : frontendAttrs) opt.FrontendAttrs[k] = v;
    // The wrapper has to exist before the gateway client, which is created on top of it, yet the
    // capabilities come from that client. Until setCaps runs, caps_ is null and supports refuses
    // nothing.
    auto wrapper = std::make_shared<gatewayClientForBuild>(gateway::NewBridgeClient(c.conn()), ref);
    auto gw = gateway::New(ctx, opt.FrontendAttrs, s->ID(), product, wrapper, gwWorkers);
    if (!gw.ok()) return gw.error();
    // The wrapper only borrows this pointer; gw stays alive through Run, where the build function
    // makes its calls.
    wrapper->setCaps((*gw)->BuildOpts().Caps);
    if (auto err = (*gw)->Run(ctx, buildFunc)) return base::Wrap(err, "failed to run Build function");
    return {};
  };
  return solve(c, ctx, nullptr, cb, o, statusChan);
}

// With an empty identifier the context is passed on as it is, so no empty header is sent.
base::Context gatewayClientForBuild::withBuildID(const base::Context& ctx) const {
  if (buildID_.empty()) return ctx;
  return gateway::AppendToOutgoingContext(ctx, kBuildIDHeader, buildID_);
}

base::Error gatewayClientForBuild::ResolveImageConfig(const base::Context& ctx,
                                                      const fepb::ResolveImageConfigRequest& req,
                                                      fepb::ResolveImageConfigResponse* res) {
  return gateway_->ResolveImageConfig(withBuildID(ctx), req, res);
}

base::Error gatewayClientForBuild::ResolveSourceMeta(const base::Context& ctx,
                                                     const fepb::ResolveSourceMetaRequest& req,
                                                     fepb::ResolveSourceMetaResponse* res) {
  return gateway_->ResolveSourceMeta(withBuildID(ctx), req, res);
}

base::Error gatewayClientForBuild::Solve(const base::Context& ctx, const fepb::SolveRequest& req,
                                         fepb::SolveResponse* res) {
  return gateway_->Solve(withBuildID(ctx), req, res);
}

base::Error gatewayClientForBuild::ReadFile(const base::Context& ctx, const fepb::ReadFileRequest& req,
                                            fepb::ReadFileResponse* res) {
  return gateway_->ReadFile(withBuildID(ctx), req, res);
}

// Checked here first, so an engine without the call gives an error naming the capability and no
// request goes out.
base::Error gatewayClientForBuild::ReadDir(const base::Context& ctx, const fepb::ReadDirRequest& req,
                                           fepb::ReadDirResponse* res) {
  if (auto err = supports("readdir")) return err;
  return gateway_->ReadDir(withBuildID(ctx), req, res);
}

base::Error gatewayClientForBuild::StatFile(const base::Context& ctx, const fepb::StatFileRequest& req,
                                            fepb::StatFileResponse* res) {
  if (auto err = supports("statfile")) return err;
  return gateway_->StatFile(withBuildID(ctx), req, res);
}

// Tries three ways in order: the real call, a stat of the reference's root, and the refusal. The
// fallback leaves res as it was and passes on the stat's error, so a reference that fails to
// evaluate still fails here.
base::Error gatewayClientForBuild::Evaluate(const base::Context& ctx, const fepb::EvaluateRequest& req,
                                            fepb::EvaluateResponse* res) {
  auto err = supports("gateway.evaluate");
  if (!err) return gateway_->Evaluate(withBuildID(ctx), req, res);
  // With neither call available, the error is the one about gateway.evaluate, which is what the
  // caller asked for.
  if (supports("statfile")) return err;
  // An engine without the call evaluates a reference when one of its files is looked at.
  fepb::StatFileRequest stat;
  stat.set_ref(req.ref());
  stat.set_path(".");
  fepb::StatFileResponse ignored;
  return gateway_->StatFile(withBuildID(ctx), stat, &ignored);
}

base::Error gatewayClientForBuild::Ping(const base::Context& ctx, const fepb::PingRequest& req,
                                        fepb::PongResponse* res) {
  return gateway_->Ping(withBuildID(ctx), req, res);
}

// Forwarded without a capability check, so the choice between Return and another way of handing
// back the result must be made by the caller.
base::Error gatewayClientForBuild::Return(const base::Context& ctx, const fepb::ReturnRequest& req,
                                          fepb::ReturnResponse* res) {
  return gateway_->Return(withBuildID(ctx), req, res);
}

base::Error gatewayClientForBuild::Inputs(const base::Context& ctx, const fepb::InputsRequest& req,
                                          fepb::InputsResponse* res) {
  if (auto err = supports("frontend.inputs")) return err;
  return gateway_->Inputs(withBuildID(ctx), req, res);
}

// Creating, releasing and running in a container all depend on the one capability gateway.exec.
base::Error gatewayClientForBuild::NewContainer(const base::Context& ctx, const fepb::NewContainerRequest& req,
                                                fepb::NewContainerResponse* res) {
  if (auto err = supports("gateway.exec")) return err;
  return gateway_->NewContainer(withBuildID(ctx), req, res);
}

base::Error gatewayClientForBuild::ReleaseContainer(const base::Context& ctx,
                                                    const fepb::ReleaseContainerRequest& req,
                                                    fepb::ReleaseContainerResponse* res) {
  if (auto err = supports("gateway.exec")) return err;
  return gateway_->ReleaseContainer(withBuildID(ctx), req, res);
}

base::Result<std::unique_ptr<gateway::ExecStream>> gatewayClientForBuild::ExecProcess(const base::Context& ctx) {
  if (auto err = supports("gateway.exec")) return err;
  return gateway_->ExecProcess(withBuildID(ctx));
}

base::Error gatewayClientForBuild::Warn(const base::Context& ctx, const fepb::WarnRequest& req,
                                        fepb::WarnResponse* res) {
  return gateway_->Warn(withBuildID(ctx), req, res);
}

}  // namespace norvak::buildengine::client
