// The tiny node image of the engine tests, made offline: busybox, dash and GNU tar; an init that
// writes the node's journal and logs and prints the ready line; /kubox/version and the default
// manifests; an administrator kubeconfig; and the node programs' stand-in played as kubeadm, kubelet,
// kubectl, crictl and journalctl. The stand-in's libraries come from the build folder, which
// the nodes mount at the same path.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {

// A program's standard output, or "ERROR " with the failure and its standard error.
std::string RunOutput(const std::string& program, const std::vector<std::string>& args);

base::Error BuildNodeImage(engineclient::enginetest::Engine& engine, const std::vector<std::string>& refs,
                           const std::string& kubenodePath);

// The same node for nodes that cannot mount the build folder: kubeadm and kubectl are small
// shell scripts that do the node's side of one control-plane node (init writes admin.conf;
// kubectl logs each call, keeps what apply and create read, and reports the node Ready).
base::Error BuildScriptedNodeImage(engineclient::enginetest::Engine& engine, const std::vector<std::string>& refs);

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
