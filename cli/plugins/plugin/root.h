// The root command every command-line program and plug-in shares: the global options, one usage
// layout, the help command, flag errors with status 125, the error that carries an exit status,
// the argument validators and the parsing of global options ahead of the command tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/error.h"
#include "cli/command/cli.h"
#include "cli/flags/options.h"

namespace norvak::cli::plugins::plugin {

// An error that asks for a particular exit status.
class StatusError : public base::ErrorImpl {
 public:
  StatusError(base::Error cause, std::string status, int statusCode)
      : Cause(std::move(cause)), Status(std::move(status)), StatusCode(statusCode) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Cause; }

  base::Error Cause;
  std::string Status;
  int StatusCode = 0;
};
base::Error NewStatusError(base::Error cause, std::string status, int statusCode);

inline constexpr std::string_view kAdditionalHelp =
    "For more help on how to use Norvak, head to https://docs.norvak.com/go/guides/";
inline constexpr std::string_view kExperimentalDocs = "https://docs.norvak.com/go/experimental/";

// The root of a command tree with the command-line object and the global options.
class TopLevelCommand {
 public:
  TopLevelCommand(base::cmdline::Command* cmd, command::NorvakCli* cli, std::shared_ptr<flags::ClientOptions> opts,
                  base::cmdline::FlagSet* flags, std::vector<std::string> args)
      : cmd_(cmd), norvakCli_(cli), opts_(std::move(opts)), flags_(flags), args_(std::move(args)) {}

  // Parses the global options in front of the command; the root and the arguments after them.
  base::Result<std::pair<base::cmdline::Command*, std::vector<std::string>>> HandleGlobalFlags();
  base::Error Initialize(const std::vector<command::CLIOption>& ops = {});
  base::cmdline::Command* Command() const { return cmd_; }

 private:
  base::cmdline::Command* cmd_;
  command::NorvakCli* norvakCli_;
  std::shared_ptr<flags::ClientOptions> opts_;
  base::cmdline::FlagSet* flags_;
  std::vector<std::string> args_;
};

// The common set-up of a plug-in's root; the options stay alive as long as the returned pointer.
std::pair<std::shared_ptr<flags::ClientOptions>, base::cmdline::FlagSet*> SetupPluginRootCommand(
    base::cmdline::Command& root);
std::shared_ptr<flags::ClientOptions> setupCommonRootCommand(base::cmdline::Command& root);

base::Error FlagErrorFunc(base::cmdline::Command& cmd, const base::Error& err);
// Children (in name order) before their parent.
void VisitAll(base::cmdline::Command& root, const std::function<void(base::cmdline::Command&)>& fn);
base::Error NoArgs(base::cmdline::Command& cmd, const std::vector<std::string>& args);
base::cmdline::PositionalArgs ExactArgs(size_t n);

std::string binName(base::cmdline::Command& cmd);
std::string pluralize(std::string word, int count);
// The usage layout of every command of a tree set up here.
std::string usageText(base::cmdline::Command& cmd);
// Flag usage lines wrapped to cols.
std::string wrapFlagUsages(const std::string& usages, size_t cols);

}  // namespace norvak::cli::plugins::plugin
