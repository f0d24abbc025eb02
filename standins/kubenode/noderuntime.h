// The pod runtime of a node container: a node of a cluster whose nodes are containers reaches no
// engine, so, as a real node does with its own runtime, it runs each pod's container itself from
// an image it holds, in namespaces of its own inside the (privileged) node.
//
// An image the node holds is a folder below the images folder named after its reference
// ("registry.k8s.io/pause:3.10" is <images>/registry.k8s.io/pause/3.10), with the image's root
// in rootfs/ and its configuration in config.json ({"Entrypoint":[..],"Cmd":[..],"Env":[..]}).
// A pod's container runs with an overlay over that root (its writes go to the pod's folder
// below the run folder), its own mount, PID, UTS and IPC namespaces and the node's network, as
// a pod of the host's network does, and with the capabilities an engine gives a container that
// is not privileged. Its process is started through a shim (this program again,
// run with --kubox-pod), which stays its parent; killing the shim kills the pod's processes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace norvak::standins::kubenode {

struct NodeRuntimeOptions {
  // Where the node's images lie; empty: the node runs no pods of its own.
  std::string images;
  // Where each pod's folder (its writes, its log, its process id) is made.
  std::string runDir;
  // The program that plays the shim: started with --kubox-pod and --kubox-pod-enter.
  std::string shim;
};

// What a pod's container asks for, as its spec gives it.
struct PodContainer {
  std::string image;
  std::vector<std::string> command, args, env;
  struct Bind {
    std::string source, target;
    bool readOnly = false;
  };
  std::vector<Bind> binds;
  // Every capability of the node; else only the engines' default set.
  bool privileged = false;
};

// One pod's container, running under its shim until removed.
class PodProcess {
 public:
  ~PodProcess();
  PodProcess(const PodProcess&) = delete;
  PodProcess& operator=(const PodProcess&) = delete;

  const std::string& ID() const { return id_; }
  bool Running() const { return !exited_->load(); }
  // Runs argv in the container's namespaces; true when it exits with status 0 in time.
  bool Exec(const std::vector<std::string>& argv) const;
  // The container's output, standard output and error together; its last `tail` lines when
  // tail is not negative.
  base::Result<std::string> Logs(long tail) const;
  // Kills the container's processes and removes its folder.
  void Remove();

 private:
  friend class NodeRuntime;
  PodProcess() = default;

  std::string id_, dir_, shim_;
  std::unique_ptr<base::Command> shimCmd_;
  std::shared_ptr<std::atomic<bool>> exited_ = std::make_shared<std::atomic<bool>>(false);
  base::ChildWait wait_;
};

class NodeRuntime {
 public:
  explicit NodeRuntime(NodeRuntimeOptions options) : o_(std::move(options)) {}

  // Starts the container of pod `name` in namespace ns. An image the node does not hold, or
  // a reference that names no folder of the images folder, is refused.
  base::Result<std::shared_ptr<PodProcess>> Start(const std::string& ns, const std::string& name, const PodContainer& c);

 private:
  NodeRuntimeOptions o_;
};

// The folder of the image ref below the images folder: the reference's repository path and its
// tag (or digest), each part a plain name, so that no reference leads out of the folder.
base::Result<std::string> ImageFolder(const std::string& images, const std::string& ref);

// The shim's side, run by this program: --kubox-pod SPEC runs the container the spec file
// describes and exits with its status; --kubox-pod-enter DIR -- ARGV runs ARGV in the
// namespaces of the container whose folder is DIR and exits with its status.
int RunPodShim(const std::string& specPath);
int EnterPod(const std::string& podDir, const std::vector<std::string>& argv);

}  // namespace norvak::standins::kubenode
