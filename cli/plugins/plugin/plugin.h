// The runner that turns a plug-in's command tree into a whole command-line program: the plug-in
// root around the plug-in's command, the metadata query of the command-line interface, the global
// options, one initialisation of the command-line object before the first command, the plug-in
// socket, the connection through the command-line interface, instrumentation and exit codes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/error.h"
#include "cli/command/cli.h"
#include "cli/plugins/manager/manager.h"
#include "cli/plugins/plugin/root.h"

namespace norvak::cli::plugins::plugin {

using Metadata = manager::Metadata;
using CommandFactory = std::function<std::unique_ptr<base::cmdline::Command>(command::Cli&)>;

// A plug-in root built around the plug-in's command; owns the tree.
struct PluginCommand {
  std::unique_ptr<base::cmdline::Command> root;
  base::cmdline::Command* plugin = nullptr;
  std::unique_ptr<TopLevelCommand> top;
};

// Builds, runs and ends the process with the outcome's exit code; returns only on success.
void Run(const CommandFactory& makeCmd, const Metadata& meta, const std::vector<std::string>& args);
// Run without ending the process: the exit code, with the error printed on the object's error
// stream.
int RunMain(command::NorvakCli& cli, const CommandFactory& makeCmd, const Metadata& meta,
            const std::vector<std::string>& args);
// The exit code an outcome of RunPlugin asks for.
int ExitCode(const base::Error& err);

base::Error RunPlugin(command::NorvakCli& cli, std::unique_ptr<base::cmdline::Command> pluginCmd, const Metadata& meta,
                      const std::vector<std::string>& args);
PluginCommand newPluginCommand(command::NorvakCli& cli, std::unique_ptr<base::cmdline::Command> pluginCmd,
                               const Metadata& meta, const std::vector<std::string>& args);
std::unique_ptr<base::cmdline::Command> newMetadataSubcommand(base::cmdline::Command* pluginCmd, Metadata meta);
// The metadata as the command-line interface reads it: indented by five blanks, ended by a newline.
std::string MarshalMetadata(const Metadata& meta);

// The plug-in initialisation, run once per process whichever command asks first; every call
// returns that one run's error. The plug-in root's persistent pre-run step, and any plug-in's own
// hook that replaces it, call this.
base::Error PersistentPreRunE(base::cmdline::Command& cmd, const std::vector<std::string>& args);

// The program and arguments of the dial-stdio connection through the command-line interface.
std::pair<std::string, std::vector<std::string>> dialStdioCommand(const std::vector<std::string>& processArgs,
                                                                  const std::string& pluginName);

// Watches NORVAK_CLI_PLUGIN_SOCKET: when the command-line interface closes it, onClose runs.
void ConnectAndWait(std::function<void()> onClose);

}  // namespace norvak::cli::plugins::plugin
