// A node whose commands run on this machine, with a role and addresses given by the test; it
// counts how often its role is asked.
#pragma once

#include <atomic>
#include <memory>

#include "kubeclusters/pkg/cluster/nodes/types.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {

class LocalNode : public Node {
 public:
  LocalNode(std::string name, std::string role) : name_(std::move(name)), role_(std::move(role)) {}
  exec::CmdPtr Command(std::string program, std::vector<std::string> args) override {
    return exec::Command(std::move(program), std::move(args));
  }
  exec::CmdPtr CommandContext(const base::Context& ctx, std::string program, std::vector<std::string> args) override {
    return exec::CommandContext(ctx, std::move(program), std::move(args));
  }
  base::Result<Addresses> IP() override { return Addresses{"10.0.0.2", ""}; }
  base::Result<std::string> Role() override {
    ++roleQueries;
    if (!roleError.empty()) return base::Error::New(roleError);
    return role_;
  }
  base::Error SerialLogs(exec::Writer& w) override { return w.Write("console\n"); }
  std::string String() const override { return name_; }

  std::atomic<int> roleQueries{0};
  std::string roleError;

 private:
  std::string name_, role_;
};

inline std::shared_ptr<LocalNode> NewLocalNode(std::string name, std::string role) {
  return std::make_shared<LocalNode>(std::move(name), std::move(role));
}

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
