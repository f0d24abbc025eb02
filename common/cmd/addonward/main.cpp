// Sets up a private extensions marketplace for the desktop application: the starting files of a
// working folder, and their installation into the machine-wide folder.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "common/cmd/addonward/admin/admin.h"
#include "common/pkg/paths/paths.h"

namespace {

using namespace norvak;
using base::cmdline::Command;

void printLine(std::string_view s) { std::cerr << s << "\n" << std::flush; }

std::unique_ptr<Command> getInitCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "init";
  cmd->Short = "Create default admin-settings file and extensions input file";
  cmd->Args = base::cmdline::NoArgs;
  auto outputDir = std::make_shared<std::string>();
  cmd->Flags().StringVar(outputDir.get(), "outputDir", "o", ".",
                         "Directory where extension metadata files will be written to.");
  cmd->RunE = [outputDir](Command&, const std::vector<std::string>&) {
    return addonward::admin::runInit(*outputDir, printLine);
  };
  return cmd;
}

std::unique_ptr<Command> getApplyCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "apply";
  cmd->Short = "Apply a private marketplace configuration to Norvak Desktop";
  cmd->Args = base::cmdline::NoArgs;
  auto source = std::make_shared<std::string>();
  cmd->Flags().StringVar(source.get(), "source", "s", ".", "Source directory of a private marketplace");
  cmd->RunE = [source](Command&, const std::vector<std::string>&) {
    return addonward::admin::runApply(*source, printLine);
  };
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  paths::Init(paths::ModeHost);
  Command root;
  root.Use = "addonward";
  root.Short = "addonward is a tool to manage extensions features proposed in Norvak Desktop";
  root.SilenceUsage = true;
  root.AddCommand(getInitCommand());
  root.AddCommand(getApplyCommand());
  root.SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  return root.Execute() ? 1 : 0;
}
