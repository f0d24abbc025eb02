/*
 * Turns operations on a node container into runs of an engine's command-line program. A Node holds
 * just the container's name and the program. Its two command methods build a NodeCmd, which
 * gathers environment and streams through its setters and starts the engine's exec only when Run
 * is called, so the setters must come first. Addresses, role and logs are instead asked of the
 * engine at once and kept nowhere.
 */
#include "base/strings.h"
#include "base/format.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {
namespace {

// A command inside the node: the engine's exec.
class NodeCmd : public exec::Cmd {
 public:
  NodeCmd(std::string program, std::string name, std::optional<base::Context> ctx, std::string command,
          std::vector<std::string> args)
      : program_(std::move(program)), name_(std::move(name)), ctx_(std::move(ctx)), command_(std::move(command)),
        args_(std::move(args)) {}

  // Options must come before the container's name, since the engine takes what follows the name as
  // the command. With stdin set and env A=1, running `cat /x` in n1 becomes `exec --privileged -i
  // -e A=1 n1 cat /x`.
  base::Error Run() override {
    std::vector<std::string> args{"exec", "--privileged"};
    // Without -i the engine doesn't pass standard input on to the command.
    if (stdin_) args.push_back("-i");
    for (const auto& e : env_) {
      args.push_back("-e");
      args.push_back(e);
    }
    args.push_back(name_);
    args.push_back(command_);
    args.insert(args.end(), args_.begin(), args_.end());
    auto cmd = ctx_ ? exec::CommandContext(*ctx_, program_, args) : exec::Command(program_, args);
    if (stdin_) cmd->SetStdin(stdin_);
    if (stdout_) cmd->SetStdout(stdout_);
    if (stderr_) cmd->SetStderr(stderr_);
    return cmd->Run();
  }
  // Replaces the earlier list; it doesn't add to it.
  exec::Cmd& SetEnv(std::vector<std::string> env) override {
    env_ = std::move(env);
    return *this;
  }
  // The reader is borrowed, as are the two writers below, and must live until Run returns.
  exec::Cmd& SetStdin(exec::Reader* r) override {
    stdin_ = r;
    return *this;
  }
  exec::Cmd& SetStdout(exec::Writer* w) override {
    stdout_ = w;
    return *this;
  }
  exec::Cmd& SetStderr(exec::Writer* w) override {
    stderr_ = w;
    return *this;
  }

 private:
  std::string program_;
  std::string name_;
  // Empty when the command was made without a context; Run then uses the plain form of the exec
  // call.
  std::optional<base::Context> ctx_;
  std::string command_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  exec::Reader* stdin_ = nullptr;
  exec::Writer* stdout_ = nullptr;
  exec::Writer* stderr_ = nullptr;
};

class Node : public nodes::Node {
 public:
  Node(std::string name, std::string program) : name_(std::move(name)), program_(std::move(program)) {}

  exec::CmdPtr Command(std::string program, std::vector<std::string> args) override {
    return std::make_unique<NodeCmd>(program_, name_, std::nullopt, std::move(program), std::move(args));
  }
  exec::CmdPtr CommandContext(const base::Context& ctx, std::string program, std::vector<std::string> args) override {
    return std::make_unique<NodeCmd>(program_, name_, ctx, std::move(program), std::move(args));
  }

  base::Result<nodes::Addresses> IP() override {
    // Nothing separates one network's output from the next, so two networks print "a,bc,d", which
    // splits into three values and is refused below. A node must therefore be on exactly one
    // network.
    auto cmd = exec::Command(program_, {"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}},{{.GlobalIPv6Address}}{{end}}", name_});
    auto [lines, err] = exec::OutputLines(*cmd);
    if (err) return errors::Wrap(err, "failed to get container details");
    if (lines.size() != 1) return errors::Errorf("file should only be one line, got %d lines", lines.size());
    auto ips = base::Split(lines[0], ",");
    if (ips.size() != 2) return errors::Errorf("container addresses should have 2 values, got %d values", ips.size());
    return nodes::Addresses{ips[0], ips[1]};
  }

  base::Result<std::string> Role() override {
    auto cmd = exec::Command(program_, {"inspect", "--format", base::Sprintf(R"({{ index .Config.Labels "%s"}})", kNodeRoleLabelKey), name_});
    auto [lines, err] = exec::OutputLines(*cmd);
    if (err) return errors::Wrap(err, "failed to get role for node");
    if (lines.size() != 1) return errors::Errorf("failed to get role for node: output lines %d != 1", lines.size());
    return lines[0];
  }

  // Both output streams go to the one writer, so w also receives what the engine prints on
  // standard error.
  base::Error SerialLogs(exec::Writer& w) override {
    auto cmd = exec::Command(program_, {"logs", name_});
    cmd->SetStdout(&w).SetStderr(&w);
    return cmd->Run();
  }

  std::string String() const override { return name_; }

 private:
  std::string name_;
  std::string program_;
};

}  // namespace

// Nothing is run here, so a name without a container shows up only when the node is first used.
nodes::NodePtr NewNode(const std::string& name, const std::string& program) {
  return std::make_shared<Node>(name, program);
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
