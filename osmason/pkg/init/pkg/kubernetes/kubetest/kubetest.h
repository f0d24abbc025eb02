// A VM for the cluster's tests: a root folder holding what the VM image ships for the
// cluster, the node programs' stand-ins on the search path, and a real engine that holds a
// binaries image (whose programs lead to the stand-ins) and an image for the pods.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "engineclient/enginetest/engine.h"
#include "osmason/pkg/init/pkg/kubernetes/config.h"
#include "standins/launchrecord/launchrecord.h"

namespace norvak::osmason::init::kubernetes::kubetest {

class VM {
 public:
  // kubenode: the stand-in program. Sets the stand-ins' environment of this process.
  static base::Result<std::unique_ptr<VM>> Start(const std::string& kubenode);
  ~VM();

  // Everything below root, the engine's, the stand-ins on the search path; only these
  // processes of this test are in the process table.
  Config config() const;
  const std::string& root() const { return root_; }
  std::string P(const std::string& vm_path) const { return root_ + vm_path; }
  engineclient::enginetest::Engine& engine() { return *engine_; }
  // The binaries image by its tag, trusted through the VM image's list, and its digest.
  const std::string& binaries_image() const { return binaries_image_; }
  const std::string& binaries_digest() const { return binaries_digest_; }
  // What the stand-in was asked, oldest first.
  std::vector<standins::launchrecord::Launch> Launches(const std::string& program) const;
  // Argument vectors without the program.
  std::vector<std::vector<std::string>> Calls(const std::string& program) const;
  // The engine's containers of pods (names of the pods' containers, running or not).
  std::vector<std::string> PodContainers();

 private:
  VM() = default;
  std::string dir_, root_, bin_, records_;
  std::unique_ptr<engineclient::enginetest::Engine> engine_;
  std::string binaries_image_, binaries_digest_;
};

// A file's whole content ("" when it cannot be read) and its permission bits (0 when missing).
std::string ReadFile(const std::string& path);
unsigned FileMode(const std::string& path);

// The descendants of this process among the given ones.
base::Result<std::vector<Process>> OwnProcesses();

}  // namespace norvak::osmason::init::kubernetes::kubetest
