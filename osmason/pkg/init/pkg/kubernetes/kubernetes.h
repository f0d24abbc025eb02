// The VM's single-node cluster: started, stopped and reset on the host's request.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/task.h"
#include "osmason/pkg/init/pkg/kubernetes/config.h"

namespace norvak::osmason::init::kubernetes {

class Node {
 public:
  explicit Node(Config cfg);
  // Kills the programs it started that still run and joins its tasks.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Returns once the system pods run, a step fails or ctx ends; a running cluster is left
  // as it is unless its configuration drifted.
  base::Error StartKubernetes(const base::Context& ctx, const std::map<std::string, std::string>& pki,
                              const std::map<std::string, std::string>& cni, const std::string& binariesImage,
                              bool reportErrors);
  base::Error StopKubernetes(const base::Context& ctx);
  // Stops the cluster and removes its state, so that the next start makes it anew.
  base::Error ResetKubernetes(const base::Context& ctx);
  base::Error EnsureKubeControllers(const base::Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  base::Error startKubelet(const base::Context& ctx, bool reportErrors);
  base::Error kubeadmInit(const base::Context& ctx);
  base::Error waitForKubeletConfig(const base::Context& ctx);
  base::Error waitForCriNorvakd(const base::Context& ctx);
  base::Error startAndMonitor(std::shared_ptr<base::Command> cmd, const std::string& name, bool reportErrors);
  base::Result<std::shared_ptr<base::Command>> prepare(const std::string& log_name, const std::string& program,
                                                       std::vector<std::string> args);
  void report(bool reportErrors, const base::Error& err, const std::string& what);
  // Joins the tasks that have ended.
  void reap();

  Config cfg_;
  std::mutex mu_;
  std::list<base::Task> tasks_;
  std::list<std::shared_ptr<base::Command>> children_;
};

}  // namespace norvak::osmason::init::kubernetes
