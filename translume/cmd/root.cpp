/*
 * Builds the command tree of the plug-in. NewPluginCommand is the entry point: it sets the
 * telemetry service name, takes the tree from RootCmd and installs a hook that runs the plug-in's
 * own preparation and then tracing. RootCmd joins convert, transformations and version under one
 * root. The commands do little themselves: they store flag values in shared objects, fill in
 * defaults and call the pkg functions, with cli passed down by reference throughout.
 */
#include <cstdio>

#include "base/format.h"
#include "cli/plugins/plugin/plugin.h"
#include "cli/plugins/plugin/root.h"
#include "platform/env.h"
#include "translume/cmd/cmd.h"
#include "translume/pkg/transformations.h"

namespace norvak::translume::cmd {
namespace cmdline = base::cmdline;
namespace {

base::Error printStdout(std::string_view s) {
  // A short count means that the write failed, and errno then tells why. The flush pushes the text
  // out at once instead of leaving it in the stdio buffer.
  if (fwrite(s.data(), 1, s.size(), stdout) != s.size()) return base::Errno(errno);
  fflush(stdout);
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> CreateCmd(cli::command::Cli& cli) {
  auto cmd = std::make_unique<cmdline::Command>();
  // The flag writes through the plain pointer from get(), so the RunE lambda captures the
  // shared_ptr to keep the string alive as long as the command can run.
  auto from = std::make_shared<std::string>();
  cmd->Use = "create [OPTIONS] PATH";
  cmd->Short = "Create a new transformation";
  cmd->Args = cli::plugins::plugin::ExactArgs(1);
  cmd->Flags().StringVar(from.get(), "from", "f", "",
                         "Existing transformation to copy (default: norvak/translume-kubernetes)");
  cmd->RunE = [&cli, from](cmdline::Command& c, const std::vector<std::string>& args) -> base::Error {
    std::string source = *from;
    // Resolved at run time and not offered as the flag's default, because the result depends on
    // the user's configuration and can fail.
    if (source.empty()) {
      auto def = pkg::DefaultTransformation(cli.ConfigFile());
      if (!def.ok()) return def.error();
      source = *def;
    }
    // The hint is printed only after the folder has been written completely; an error returns
    // before it.
    if (base::Error err = pkg::Create(c.GetContext(), cli, args[0], source)) return err;
    return printStdout(base::Sprintf("New transformation created under %s\n", args[0]) +
                       "Edit templates to match your needs,\nthen package transformation with `norvak build`\n");
  };
  return cmd;
}

std::unique_ptr<cmdline::Command> templateCmd(cli::command::Cli& cli) {
  auto cmd = std::make_unique<cmdline::Command>();
  cmd->Use = "transformations CMD [OPTIONS]";
  cmd->Short = "Manage transformations";
  cmd->AddCommand(CreateCmd(cli));
  auto ls = std::make_unique<cmdline::Command>();
  ls->Use = "ls";
  ls->Short = "List available transformations";
  ls->Args = cli::plugins::plugin::NoArgs;
  ls->RunE = [&cli](cmdline::Command& c, const std::vector<std::string>&) { return pkg::List(c.GetContext(), cli); };
  cmd->AddCommand(std::move(ls));
  return cmd;
}

std::unique_ptr<cmdline::Command> versionCmd(cli::command::Cli& cli) {
  auto cmd = std::make_unique<cmdline::Command>();
  auto format = std::make_shared<std::string>();
  auto shortFlag = std::make_shared<bool>(false);
  cmd->Use = "version [OPTIONS]";
  cmd->Short = "Show Translume version information";
  cmd->Args = cmdline::NoArgs;
  cmd->Flags().StringVar(format.get(), "format", "f", "", "Format the output. Values: [pretty | json]. (Default: pretty)");
  cmd->Flags().BoolVar(shortFlag.get(), "short", "", false, "Shows only Translume's version number");
  cmd->RunE = [&cli, format, shortFlag](cmdline::Command&, const std::vector<std::string>&) -> base::Error {
    std::string v(Version);
    std::string line;
    // The short form is tested first and so wins over a format given with it. A version "v1.2.3"
    // prints as "1.2.3" here, while the other forms keep the "v".
    if (*shortFlag) {
      line = (v.starts_with("v") ? v.substr(1) : v) + "\n";
    } else if (*format == "json") {
      line = base::Sprintf("{\"version\":%q}\n", v);
    } else {
      line = "translume version " + v + "\n";
    }
    cli.Out().Write(line).IgnoreError();  // the run step ends without error whatever the stream does
    return {};
  };
  return cmd;
}

std::unique_ptr<cmdline::Command> RootCmd(cli::command::Cli& cli) {
  auto cmd = std::make_unique<cmdline::Command>();
  auto version = std::make_shared<bool>(false);
  cmd->Use = "translume [file path]";
  cmd->Short = "Convert compose files into another model - Translume is a beta feature";
  // Accepts any arguments, so that an unknown word reaches RunE below and gets this program's own
  // error message.
  cmd->Args = [](cmdline::Command&, const std::vector<std::string>&) { return base::Error(); };
  cmd->Flags().BoolVar(version.get(), "version", "v", false, "version for translume");
  cmd->RunE = [version](cmdline::Command& c, const std::vector<std::string>& args) -> base::Error {
    // Tested before the arguments: with the flag set, the version is printed even if other words
    // follow. With neither flag nor words, the help is shown and the run succeeds.
    if (*version) {
      c.Print(c.Name() + " version " + std::string(Version) + "\n");
      return {};
    }
    if (args.empty()) {
      c.Print(c.HelpString());
      return {};
    }
    return base::Errorf("unknown command: translume %q", args[0]);
  };
  cmd->AddCommand(convertCmd(cli));
  cmd->AddCommand(templateCmd(cli));
  cmd->AddCommand(versionCmd(cli));
  return cmd;
}

std::unique_ptr<cmdline::Command> NewPluginCommand(cli::command::Cli& cli) {
  // The command spans and measurements name this program, whatever its file is called ("translume.exe",
  // "norvak-translume.exe"); the environment's service name still wins.
  if (auto* n = dynamic_cast<cli::command::NorvakCli*>(&cli); n && platform::Getenv("OTEL_SERVICE_NAME").empty()) {
    n->res.AppendOptions({{"service.name", std::string("translume")}});
  }
  auto cmd = RootCmd(cli);
  // The order matters: setupTracing starts its span from the command's context, so the plug-in's
  // preparation must be done by then. If that preparation fails, no span is started.
  cmd->PersistentPreRunE = [](cmdline::Command& c, const std::vector<std::string>& args) -> base::Error {
    if (base::Error err = cli::plugins::plugin::PersistentPreRunE(c, args)) return err;
    return setupTracing(c, args);
  };
  return cmd;
}

}  // namespace norvak::translume::cmd
