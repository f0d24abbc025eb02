/*
 * Starts an engine for a test run, fills it with the images the cluster code asks for, and points
 * this process's environment at it. StartProviderEngine takes its steps in order: images first,
 * then the folder with the "norvak" link, then the variables, so a failed step returns before the
 * environment is touched. The variables stay set for the rest of the process, and child programs
 * inherit them. The returned object owns the engine.
 */
#include "kubeclusters/pkg/cluster/nodes/nodestest/providerengine.h"

#include <cstdlib>
#include <filesystem>

#include "kubeclusters/pkg/cluster/nodes/nodestest/nodeimage.h"
#include "platform/env.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {

ProviderEngine::~ProviderEngine() {
  // The engine is null when Start failed, because the object is made before the engine is.
  if (!engine) return;
  // What a test left behind goes with its engine, which is stopped next.
  engine->Run({"rm", "--all", "--force", "--time", "0"}).IgnoreError();
  engine->Run({"network", "rm", "-f", network}).IgnoreError();
}

base::Result<std::unique_ptr<ProviderEngine>> StartProviderEngine(const ProviderEngineOptions& o) {
  auto p = std::make_unique<ProviderEngine>();
  auto e = engineclient::enginetest::Engine::Start();
  if (!e.ok()) return e.error();
  p->engine = std::move(*e);
  p->network = o.network;
  std::vector<std::string> refs{o.image};
  if (o.loadBalancerArchive.empty()) {
    refs.push_back(o.loadBalancerImage);
  } else {
    // The archive names its image by digest only, so the tag gives it the name that clusters ask
    // for.
    if (auto loaded = p->engine->Run({"load", "-i", o.loadBalancerArchive}); !loaded.ok()) return loaded.error();
    if (auto tagged = p->engine->Run({"tag", o.loadBalancerPinned, o.loadBalancerImage}); !tagged.ok()) return tagged.error();
  }
  if (auto err = BuildNodeImage(*p->engine, refs, o.kubenodePath)) return err;
  p->bin = p->engine->Dir() + "/bin";
  std::error_code ec;
  std::filesystem::create_directories(p->bin, ec);
  // Runs only when the folder was made, so the one check below reports a failure of either step.
  if (!ec) std::filesystem::create_symlink(o.cliPath, p->bin + "/norvak", ec);
  if (ec) return base::Error::New("linking the engine program: " + ec.message());
  ::setenv("PATH", (p->bin + ":" + platform::Getenv("PATH")).c_str(), 1);
  ::setenv("NORVAK_HOST", p->engine->Host().c_str(), 1);
  ::setenv(o.networkOverrideEnv.c_str(), o.network.c_str(), 1);
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(v);
  return p;
}

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
