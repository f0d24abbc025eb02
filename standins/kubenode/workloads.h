// The workload objects of the stand-in's API server: ConfigMaps, Services (kept, never routed),
// Deployments and their pods, whose logs are their containers'.
// A Deployment's pods are containers of the engine (or of the node's own runtime), made when the
// Deployment is created and removed with it; a pod becomes ready once its container runs and its readiness command (an
// exec in the container) succeeds. Readiness is found when a client reads pods or Deployments,
// so a client that polls sees it without any watch. Configuration volumes are the ConfigMaps'
// files written below the state folder and bound read-only into the containers.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/url.h"
#include "standins/kubenode/noderuntime.h"

namespace norvak::engineclient::client {
class Client;
}

namespace norvak::standins::kubenode {

// An answer of the API: its status and its JSON body.
struct Answer {
  int code = 200;
  std::string body;
  std::string contentType = "application/json";
};

// A Kubernetes Status answer with its reason ("NotFound", "AlreadyExists", ...).
Answer StatusAnswer(int code, const std::string& reason, const std::string& message);

// The container a pod's exec reaches, with the engine that runs it.
struct ExecTarget {
  std::shared_ptr<engineclient::client::Client> engine;
  std::string containerID;
};

class Workloads {
 public:
  // engineHost empty: the node runs the pods itself (noderuntime.h) when it holds images, else
  // they are recorded but never started (they stay Pending).
  Workloads(std::string engineHost, std::string stateDir, std::string nodeName, NodeRuntimeOptions node = {});
  ~Workloads();
  Workloads(const Workloads&) = delete;
  Workloads& operator=(const Workloads&) = delete;

  // Whether path names a resource of these objects.
  static bool Serves(const std::string& path);
  Answer Handle(const std::string& method, const std::string& path, const base::Values& query,
                const std::string& body);
  // The running container of the pod's container (its first one when container is empty).
  base::Result<ExecTarget> Exec(const std::string& ns, const std::string& pod, const std::string& container);
  // Removes every container made for a pod.
  void RemoveAll();

  struct State;

 private:
  void refresh();
  Answer logs(const std::string& ns, const std::string& pod, const base::Values& query);

  std::unique_ptr<State> state_;
  // One refresh at a time: readiness probes are execs, not to be run twice for one pod.
  std::mutex refreshMu_;
};

}  // namespace norvak::standins::kubenode
