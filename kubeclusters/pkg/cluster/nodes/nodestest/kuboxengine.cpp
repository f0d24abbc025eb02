/*
 * Starts a registry and a podman service that depend on each other through one configuration file.
 * StartKuboxEngine has to start the registry first, because its host goes into both the repository
 * name and registries.conf, and the engine only after the environment names that file. The
 * returned object owns both servers, and an early return destroys it half-built.
 */
#include "kubeclusters/pkg/cluster/nodes/nodestest/kuboxengine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/nodeimage.h"
#include "standins/registry/kubernetes.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {

namespace fs = std::filesystem;

KuboxEngine::~KuboxEngine() {
  // The engine is null when the start failed before it; a time of 0 skips the grace period of each
  // stop.
  if (engine) engine->Run({"rm", "--all", "--force", "--time", "0"}).IgnoreError();  // a destructor has nobody to tell
  engine.reset();
  ::unsetenv("CONTAINERS_REGISTRIES_CONF");
}

std::string KuboxEngine::Running(const std::string& container) {
  auto out = engine->Run({"inspect", "--format", "{{.State.Running}}", container});
  // Podman prints "true" or "false" here; a failed inspect, as for a removed container, gives
  // "absent".
  return out.ok() ? std::string(base::TrimSpace(*out)) : "absent";
}

base::Result<std::unique_ptr<KuboxEngine>> StartKuboxEngine(const std::string& work, const std::string& cliPath) {
  auto k = std::make_unique<KuboxEngine>();
  auto registry = standins::registry::Server::Start();
  if (!registry.ok()) return registry.error();
  k->registry = std::move(*registry);
  k->repository = k->registry->Host() + "/kubox";
  if (auto err = standins::registry::PutKuboxCompanionImages(*k->registry, k->repository)) return err;
  const std::string conf = work + "/registries.conf";
  std::ofstream(conf) << "[[registry]]\nlocation = \"" << k->registry->Host() << "\"\ninsecure = true\n";
  ::setenv("CONTAINERS_REGISTRIES_CONF", conf.c_str(), 1);
  auto e = engineclient::enginetest::Engine::Start();
  if (!e.ok()) return e.error();
  k->engine = std::move(*e);
  if (auto err = BuildScriptedNodeImage(*k->engine, {k->repository + "/node:v1.30.2"})) return err;
  k->bin = work + "/bin";
  std::error_code ec;
  fs::create_directories(k->bin, ec);
  fs::create_symlink(cliPath, k->bin + "/norvak", ec);
  if (ec) return base::Error::New("linking the engine program: " + ec.message());
  return k;
}

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
