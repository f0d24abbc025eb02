/*
 * Adapts one command-line configuration component to three interfaces, so that its users need not
 * know its type. Each adapter only holds a shared pointer and translates calls; all changes
 * therefore meet in the same component, which lives as long as any adapter does. The factories at
 * the end expose the adapters by interface alone.
 */
#include "common/cmd/corehost/internal/config/cmdline.h"

namespace norvak::corehost::config {
namespace {

using Component = std::shared_ptr<cmdlineconfiguration::CmdlineConfiguration>;

class forSettings : public app::CmdlineConfiguration {
 public:
  explicit forSettings(Component c) : c_(std::move(c)) {}
  base::Error UpdateCmdlineConfiguration(const app::CmdlineConfig& config, bool first,
                                         bool configureShellCompletion) override {
    return c_->UpdateCmdlineConfiguration(config, first, configureShellCompletion);
  }

 private:
  Component c_;
};

class forInstall : public handlers::install::CLIConfiguration {
 public:
  explicit forInstall(Component c) : c_(std::move(c)) {}
  // Copies the user's choices into a fresh Settings value, so a field not assigned here keeps its
  // default. The context is not used.
  base::Error Apply(const base::Context&, const handlers::install::CLIChoices& choices) override {
    cmdlineconfiguration::Settings s;
    s.NorvakBinInstallPath = choices.binPath;
    s.EnableDefaultNorvakSocket = choices.defaultSocket;
    s.EnableIntegrityCheck = choices.integrityCheck;
    s.RequireCorvane = choices.requireHelper;
    s.EnableCliHints = choices.cliHints;
    s.EnableComposeV1Alias = choices.composeV1Alias;
    // The second argument is the one forSettings fills with `first`: choices made on the install
    // screen count as a first configuration.
    return c_->UpdateCmdlineConfiguration(s, choices.fromInstallScreen, choices.shellCompletion);
  }

 private:
  Component c_;
};

class completionInstaller : public handlers::clicompletion::CompletionInstaller {
 public:
  explicit completionInstaller(std::shared_ptr<cmdlineconfiguration::shellcompletion::ShellCompletionSetup> s)
      : s_(std::move(s)) {}
  base::Error InstallCompletions(const base::Context& ctx) override { return s_->InstallCompletions(ctx); }
  base::Result<handlers::clicompletion::Status> InstallStatus(const base::Context& ctx) override {
    return s_->InstallStatus(ctx);
  }

 private:
  std::shared_ptr<cmdlineconfiguration::shellcompletion::ShellCompletionSetup> s_;
};

class forCompletion : public handlers::clicompletion::CmdlineConfiguration {
 public:
  explicit forCompletion(Component c) : c_(std::move(c)) {}
  std::shared_ptr<handlers::clicompletion::CompletionInstaller> ShellCompletion() override {
    // Each call wraps the component's setup object in a new adapter, so callers should not compare
    // the returned pointers.
    return std::make_shared<completionInstaller>(c_->ShellCompletion());
  }

 private:
  Component c_;
};

}  // namespace

std::shared_ptr<app::CmdlineConfiguration> CmdlineForSettings(Component c) {
  return std::make_shared<forSettings>(std::move(c));
}
std::shared_ptr<handlers::install::CLIConfiguration> CmdlineForInstall(Component c) {
  return std::make_shared<forInstall>(std::move(c));
}
std::shared_ptr<handlers::clicompletion::CmdlineConfiguration> CmdlineForCompletion(Component c) {
  return std::make_shared<forCompletion>(std::move(c));
}

}  // namespace norvak::corehost::config
