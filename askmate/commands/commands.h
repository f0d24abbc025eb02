// askmate's command tree: the root asks a question or opens a chat, and its sub-commands manage
// the feature configuration, show and serve the tools, serve a client program in proxy mode and
// run the engine's commands with the assistant's help when they fail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <map>
#include <thread>

#include "askmate/common/config.h"
#include "base/json_any.h"
#include "base/cmdline.h"
#include "base/context.h"
#include "cli/command/cli.h"
#include "cli/plugins/plugin/plugin.h"

namespace norvak::askmate::commands {

inline constexpr std::string_view kVersion = "v1.1.3";

// The 64 engine commands run with the assistant's help, in the tree's order.
extern const std::vector<std::string_view> kForwardedCommands;

cli::plugins::plugin::Metadata PluginMetadata();

// The whole tree, for the plug-in runner, which hands in a command-line object it does not use.
std::unique_ptr<base::cmdline::Command> NewCommand(cli::command::Cli& cli);
std::unique_ptr<base::cmdline::Command> NewRootCommand();

// The run configuration flag parsing fills, and the "file" arguments.
common::QuillonConfig& RunConfig();
std::vector<std::string>& FileArgs();

// Each "name=value" item; "true" and "false" become booleans, the last of a name wins.
std::map<std::string, base::json::Any> toMap(const std::vector<std::string>& items);
// All of standard input for the one argument "-", else the arguments joined by blanks.
base::Result<std::string> readQuestion(const std::vector<std::string>& args);
// The working directory made absolute (the current one when empty); a missing one is an error.
base::Error resolveWorkingDir(common::QuillonConfig& cfg);
// The same without the existence check.
base::Error absoluteWorkingDir(common::QuillonConfig& cfg);

// A context that ends with an interrupt or a terminate signal, for as long as it lives.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  int wake_ = -1;
  std::thread watcher_;
};

// What the root's question and the forwarded commands share.
base::Error runRootCommand(const base::Context& ctx, common::QuillonConfig cfg);

// The sub-commands, each with its behaviour.
std::unique_ptr<base::cmdline::Command> versionCmd();
std::unique_ptr<base::cmdline::Command> proxyCmd();
std::unique_ptr<base::cmdline::Command> feedbackCmd();
std::unique_ptr<base::cmdline::Command> referenceCmd();
std::unique_ptr<base::cmdline::Command> whoamiCmd();
std::unique_ptr<base::cmdline::Command> homeCmd();
std::unique_ptr<base::cmdline::Command> mcpCmd();
std::unique_ptr<base::cmdline::Command> mcpserverCmd();
std::unique_ptr<base::cmdline::Command> configCmd();
std::unique_ptr<base::cmdline::Command> forwardedCmd(std::string_view name);

// The line printed and run by the forwarded commands' engine program.
base::Error forwardToNorvak(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args);

}  // namespace norvak::askmate::commands
