// The single-node cluster's images under their mirror names, made offline in a few megabytes:
// each is a busybox root whose command sleeps (so the cluster's pods can run from them), and
// the binaries image holds the node programs as scripts that start the node stand-ins.
#pragma once

#include <string>

#include "base/result.h"
#include "standins/registry/registry.h"

namespace norvak::standins::registry {

struct KubernetesImageOptions {
  // "<host>/<namespace>", as the cluster's repository setting names it; only the part after
  // the host names the server's repositories.
  std::string repository;
  // Where the machine that runs the node programs (the VM) finds the stand-ins, each under
  // its program's name.
  std::string nodePrograms;
  // An OCI image layout in a tar archive (the binaries image the build ships): when set, that
  // image, manifest bytes unchanged, is the binaries image, and nodePrograms is not used.
  std::string binariesArchive;
  // A statically linked busybox and the CNI loopback plugin of this machine.
  std::string busybox = "/usr/bin/busybox";
  std::string loopbackPlugin = "/usr/lib/cni/loopback";
};

// Stores every image and returns the binaries image's manifest digest, the one the VM must be
// told to trust.
base::Result<std::string> PutKubernetesImages(Server& server, const KubernetesImageOptions& options);

// The dashboard helper under "<repository>/desktop-kubernetes-dashboard-helper:v1.2": busybox's
// httpd serving the health URL on 22190, and the commands "install" and "uninstall", which
// print and exit with the status in /root/.kube/helper-<command>-status (0 without it).
base::Result<std::string> PutDashboardHelperImage(Server& server, const std::string& repository,
                                                  const std::string& busybox = "/usr/bin/busybox");

// The container-node cluster's companions under "<repository>/<name>": the registry mirror, the
// cloud provider and its proxy, each a busybox root that sleeps.
base::Error PutKuboxCompanionImages(Server& server, const std::string& repository,
                                    const std::string& busybox = "/usr/bin/busybox");

// The first image of an OCI layout archive (one the build ships) under "<host>/<path>:<tag>",
// manifest bytes unchanged; its manifest digest.
base::Result<std::string> PutArchivedImage(Server& server, const std::string& reference, const std::string& archive);

}  // namespace norvak::standins::registry
