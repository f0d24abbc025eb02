// The command-line configuration component: keeps the hints and hooks flags of the user's
// config.json in line with the EnableCliHints setting, creates the tools installer at start and
// carries the shell-completion set-up. Checking, repairing, updating and removing the
// command-line set-up have nothing to do on this product's host and succeed.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration_settings.h"
#include "common/cmd/corehost/internal/cmdlineconfiguration/shellcompletion/shellcompletion.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/pkg/cmdline/cmdline.h"

namespace norvak::corehost::component {
template <typename T>
class Settings;
template <typename T>
class SettingsUpdater;
}  // namespace norvak::corehost::component

namespace norvak::corehost::cmdlineconfiguration {

class CmdlineConfiguration {
 public:
  virtual ~CmdlineConfiguration() = default;
  virtual base::Result<cmdline::ConfigurationStatus> CheckConfiguration(const Settings& s) = 0;
  virtual bool HasComposeSymlink() = 0;
  virtual base::Error Initialize(bool repair) = 0;
  virtual bool IsCLIHintsEnabled() = 0;
  virtual base::Error RemoveAll() = 0;
  virtual base::Error RepairConfiguration(const Settings& s) = 0;
  virtual base::Error SetCLIHints(bool enabled) = 0;
  virtual base::Error SetComposeV1Alias(bool enabled) = 0;
  virtual std::shared_ptr<shellcompletion::ShellCompletionSetup> ShellCompletion() = 0;
  virtual base::Error UpdateCmdlineConfiguration(const Settings& s, bool first, bool configureShellCompletion) = 0;
};

class Configuration : public CmdlineConfiguration {
 public:
  base::Result<cmdline::ConfigurationStatus> CheckConfiguration(const Settings&) override {
    return cmdline::ConfigurationStatus{};
  }
  bool HasComposeSymlink() override { return true; }
  base::Error Initialize(bool repair) override;
  bool IsCLIHintsEnabled() override;
  base::Error RemoveAll() override { return {}; }
  base::Error RepairConfiguration(const Settings&) override { return {}; }
  base::Error SetCLIHints(bool enabled) override;
  base::Error SetComposeV1Alias(bool) override { return {}; }
  std::shared_ptr<shellcompletion::ShellCompletionSetup> ShellCompletion() override { return shellCompletionSetup; }
  base::Error UpdateCmdlineConfiguration(const Settings&, bool, bool) override { return {}; }

  // A test seam: the installer Initialize would make.
  void MockCmdlineInstaller(std::shared_ptr<cmdline::CmdlineInstaller> installer) {
    configurator = std::move(installer);
  }
  const std::shared_ptr<cmdline::CmdlineInstaller>& Configurator() const { return configurator; }

 private:
  friend std::shared_ptr<Configuration> New(const std::shared_ptr<component::Factory>& factory);
  std::shared_ptr<cmdline::CmdlineInstaller> configurator;
  std::string cliConfigPath;
  std::shared_ptr<shellcompletion::ShellCompletionSetup> shellCompletionSetup;
  std::shared_ptr<component::Settings<settings>> settingsView;
  std::shared_ptr<component::SettingsUpdater<settings>> settingsUpdater;
};

// Reads no file.
std::shared_ptr<Configuration> New(const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::cmdlineconfiguration
