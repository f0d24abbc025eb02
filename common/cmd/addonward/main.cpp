// Sets up a private extensions marketplace for the desktop application: the starting files of a
// working folder, and their installation into the machine-wide folder.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/addonward/admin/admin.h"
#include "common/cmd/addonward/admin/generate.h"
#include "platform/env.h"
#include "common/pkg/paths/paths.h"

namespace {

using namespace norvak;
using base::cmdline::Command;

// Messages go to standard error, so that what printOut writes to standard output can be redirected
// by itself.
void printLine(std::string_view s) { std::cerr << s << "\n" << std::flush; }

std::unique_ptr<Command> getInitCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "init";
  cmd->Short = "Create default admin-settings file and extensions input file";
  cmd->Args = base::cmdline::NoArgs;
  // The flag keeps a raw pointer and is parsed after this function has returned. The copy held by
  // RunE keeps the string alive as long as the command.
  auto outputDir = std::make_shared<std::string>();
  cmd->Flags().StringVar(outputDir.get(), "outputDir", "o", ".",
                         "Directory where extension metadata files will be written to.");
  cmd->RunE = [outputDir](Command&, const std::vector<std::string>&) {
    return addonward::admin::runInit(*outputDir, printLine);
  };
  return cmd;
}

void printOut(std::string_view s) { std::cout << s << "\n" << std::flush; }

std::unique_ptr<Command> getGenerateCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "generate";
  cmd->Short = "Generate marketplace content from a list of extensions";
  cmd->Args = base::cmdline::NoArgs;
  // Groups the options with the timeout's text, so that one shared allocation backs all the flags.
  // The timeout stays text until RunE, which can then word the error for a bad value itself.
  struct Flags {
    addonward::admin::generateOptions o;
    std::string timeout;
  };
  auto f = std::make_shared<Flags>();
  cmd->Flags().StringVar(&f->o.ExtensionsFile, "extensions", "e", "extensions.txt",
                         "File to load extensions (one extension repo per line).");
  cmd->Flags().StringVar(&f->o.OutputDir, "outputDir", "o", ".",
                         "Directory where extension metadata files will be written to.");
  // The environment variable is read while the command is being built and serves as the default; a
  // value given on the command line replaces it.
  cmd->Flags().StringVar(&f->o.ExtensionRepos, "update-only-repos", "", platform::Getenv("EXTENSION_REPOS"),
                         "Any specific extension repository to update.");
  cmd->Flags().BoolVar(&f->o.NoDesktopProxy, "no-desktop-proxy", "", false,
                       "Bypass Norvak Desktop proxy to fetch extension image info.");
  cmd->Flags().StringVar(&f->timeout, "timeout", "", "0s",
                         "Timeout for fetching extension image info. (e.g. 30s, 5m, 1h) (default no timeout)");
  cmd->RunE = [f](Command&, const std::vector<std::string>&) -> base::Error {
    // Parsed before anything runs, so a bad duration stops the command without fetching or
    // writing.
    auto timeout = base::ParseDuration(f->timeout);
    if (!timeout) return base::Errorf("invalid argument %s for \"--timeout\" flag: %s", base::Quote(f->timeout),
                                      timeout.error().Message());
    f->o.Timeout = *timeout;
    f->o.print = printLine;
    f->o.printOut = printOut;
    auto err = addonward::admin::runGenerate(f->o);
    // An aborted fetch is reported here by its message alone, and the process ends with status 1
    // without the error passing through root.Execute. Other errors are returned to it.
    if (err && base::Is(err, addonward::admin::ErrFetchAborted)) {
      printLine(err.Message());
      std::exit(1);
    }
    return err;
  };
  return cmd;
}

std::unique_ptr<Command> getApplyCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "apply";
  cmd->Short = "Apply a private marketplace configuration to Norvak Desktop";
  cmd->Args = base::cmdline::NoArgs;
  // Shared with RunE for the same reason as the output directory of `init`.
  auto source = std::make_shared<std::string>();
  cmd->Flags().StringVar(source.get(), "source", "s", ".", "Source directory of a private marketplace");
  cmd->RunE = [source](Command&, const std::vector<std::string>&) {
    return addonward::admin::runApply(*source, printLine);
  };
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the commands are built and run, so that paths are already set to host mode for
  // whatever they look up.
  paths::Init(paths::ModeHost);
  Command root;
  root.Use = "addonward";
  root.Short = "addonward is a tool to manage extensions features proposed in Norvak Desktop";
  root.SilenceUsage = true;
  root.AddCommand(getInitCommand());
  root.AddCommand(getGenerateCommand());
  root.AddCommand(getApplyCommand());
  base::cmdline::AddCompletionCommands(root, {.Hidden = true});
  // Leaves out argv[0], the program's name, which is not an argument to parse.
  root.SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  // A returned error is true in this test, so a failed command gives status 1 and success gives 0.
  return root.Execute() ? 1 : 0;
}
