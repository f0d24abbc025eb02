// translume's commands: convert, transformations (create, ls) and version under the top command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/command/cli.h"
#include "common/pkg/composeloader/loader.h"

namespace norvak::translume::cmd {

inline constexpr std::string_view Version = "v0.0.18";

std::unique_ptr<base::cmdline::Command> RootCmd(cli::command::Cli& cli);
std::unique_ptr<base::cmdline::Command> convertCmd(cli::command::Cli& cli);
std::unique_ptr<base::cmdline::Command> templateCmd(cli::command::Cli& cli);
std::unique_ptr<base::cmdline::Command> CreateCmd(cli::command::Cli& cli);
std::unique_ptr<base::cmdline::Command> versionCmd(cli::command::Cli& cli);

base::Error runConvert(const base::Context& ctx, cli::command::Cli& cli, const std::string& output,
                       const std::string& templates, const std::vector<std::string>& transformations,
                       const std::vector<std::string>& composeFiles);
base::Result<composeloader::Project> loadComposeProject(const base::Context& ctx, cli::command::Cli& cli,
                                                        const std::vector<std::string>& composeFiles);
// A secret's or config's contents filled in from its variable or file (an external one as it is).
base::Error loadFileObject(YAML::Node object);

// Wraps the command's run step in a span "cli/<command path>" with its arguments and the names of
// the flags given.
base::Error setupTracing(base::cmdline::Command& cmd, const std::vector<std::string>& args);
std::vector<std::string> commandName(const base::cmdline::Command& cmd);
std::vector<std::string> getFlags(const base::cmdline::FlagSet& flags);

// The plug-in's command tree with the combined pre-run hook (plug-in initialisation, then tracing).
std::unique_ptr<base::cmdline::Command> NewPluginCommand(cli::command::Cli& cli);

}  // namespace norvak::translume::cmd
