// The shell-completion set-up of the command-line tool. On this product's host there is no
// completion to install: installing succeeds without effect and the status is empty.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/clicompletion/clicompletion.h"
#include "common/pkg/sysenv/sysenv.h"

namespace norvak::corehost::cmdlineconfiguration::shellcompletion {

using Status = backend::clicompletion::Status;
// Runs a program with its arguments and gives its standard output.
using RunFunc = std::function<base::Result<std::string>(const std::string& program, const std::vector<std::string>& args)>;

class ShellCompletionSetup {
 public:
  virtual ~ShellCompletionSetup() = default;
  virtual base::Result<std::string> GenerateCompletion() = 0;
  virtual std::string GetCompletionDir() = 0;
  virtual void Initialize(std::string homeDirectory, std::string norvakCliBinary) = 0;
  virtual base::Error InstallCompletions(const base::Context& ctx) = 0;
  virtual base::Result<Status> InstallStatus(const base::Context& ctx) = 0;
};

struct common {
  RunFunc run;
  std::string homeDirectory;
  std::string norvakCliBinary;
  std::shared_ptr<sysenv::SystemEnvs> systemShell;
};

class shellSetup : public ShellCompletionSetup {
 public:
  shellSetup();
  base::Result<std::string> GenerateCompletion() override { return std::string(); }
  std::string GetCompletionDir() override { return ""; }
  void Initialize(std::string homeDirectory, std::string norvakCliBinary) override;
  base::Error InstallCompletions(const base::Context&) override { return {}; }
  base::Result<Status> InstallStatus(const base::Context&) override { return Status{}; }
  // A test seam: the shell's name, a fake environment with it as the default shell, the runner.
  void MockSystemEnvironment(std::string shell, RunFunc run);

  std::string shell = "powershell";
  common c;
};

std::shared_ptr<shellSetup> New();

}  // namespace norvak::corehost::cmdlineconfiguration::shellcompletion
