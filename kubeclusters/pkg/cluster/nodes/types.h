// A node of a cluster: one container, found again by its name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kubeclusters/pkg/exec/exec.h"

namespace norvak::kubeclusters::pkg::cluster::nodes {

struct Addresses {
  std::string IPv4;
  std::string IPv6;
};

class Node {
 public:
  virtual ~Node() = default;
  // A command inside the node.
  virtual exec::CmdPtr Command(std::string program, std::vector<std::string> args = {}) = 0;
  virtual exec::CmdPtr CommandContext(const base::Context& ctx, std::string program, std::vector<std::string> args = {}) = 0;
  virtual base::Result<Addresses> IP() = 0;
  virtual base::Result<std::string> Role() = 0;
  // The container's console output.
  virtual base::Error SerialLogs(exec::Writer& w) = 0;
  // The node's name, which is its container's name.
  virtual std::string String() const = 0;
};
using NodePtr = std::shared_ptr<Node>;
using Nodes = std::vector<NodePtr>;

}  // namespace norvak::kubeclusters::pkg::cluster::nodes
