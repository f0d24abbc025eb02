// Factory reset and uninstall of the application settings manager.
//
// The collaborators from other subsystems (engine API, Kubernetes, command line, forgewatch,
// file sharing, modules) are plain hooks, so the manager wires the real ones and tests wire
// doubles. An empty hook means "this collaborator is absent".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/app/files.h"
#include "common/cmd/corehost/internal/app/settings.h"

namespace norvak::corehost::app {

// The fields of the application settings record that survive a factory reset, copied from
// `from` into `to`.
void copySurvivingFields(const Settings& from, Settings& to);

// The command-line context configuration handed to the context manager's Ensure.
struct CliContextConfig {
  bool CloudEnabled = false;
  bool UnconditionalSwitch = false;
  bool WindowsContainers = false;
  bool OtelAutoDiscovery = false;
};

// The result of the engine lifecycle's image-store rule.
struct ContainerdChoice {
  bool UseContainerdSnapshotter = false;
  std::optional<int64_t> LastContainerdSnapshotterEnable;
};

struct ResetHooks {
  // The manager's typed view and updater over the application settings record (required).
  std::function<Settings()> getSettings;
  std::function<Settings()> getDefaults;
  // Replaces the whole record (the updater's Update with a mutation that overwrites it).
  std::function<base::Error(const Settings&)> replaceSettings;
  // Feature query.
  std::function<bool(const base::Context&, std::string_view feature)> isEnabled;
  // The modules updater's ResetAll with a reason (getting the updater included).
  std::function<base::Error(const base::Context&, std::string_view reason)> resetModules;
  // Engine API.
  std::function<base::Error(const base::Context&, bool hyperv, bool wsl, bool windows)> cleanupEngine;
  std::function<base::Error(const base::Context&, std::function<base::Error(const base::Context&)>)>
      restartWithCallback;
  std::function<base::Error(const base::Context&)> stopEngine;
  // The image-store rule: defaults, previous, install kind, enable-by-default, enable-after-reset.
  std::function<ContainerdChoice(const Settings& defaults, const Settings& previous,
                                 std::string_view installKind, bool enableByDefault, bool enableAfterReset)>
      getContainerdDefaults;
  std::function<base::Error()> resetKubernetesHostState;               // may be empty
  std::function<base::Error(bool)> setComposeV1Alias;                  // both empty: no command-line
  std::function<base::Error(bool)> setCLIHints;                        //   configuration
  std::function<base::Error(const base::Context&)> resetForgewatch;    // may be empty
  std::function<base::Error(const base::Context&, const CliContextConfig&)> ensureCliContext;
  std::function<base::Error(const base::Context&)> deleteAndResetFileShares;  // may be empty
};

// The folders and file lists of a reset (absolute paths).
struct ResetPaths {
  std::string norvakHome;   // <home>/.norvak
  std::string roamingDir;   // the product's roaming folder; may be empty
  std::vector<std::string> filesToBackupOnReset;
  std::vector<std::string> filesToRemoveOnReset;
  // Records what a reset has moved aside until it is back, so that a start after a reset
  // that died half-way puts it back (RecoverInterruptedReset).
  std::string journalPath;
  // The pause between attempts of a removal or move.
  std::chrono::milliseconds retryWait = kRetryWait;
};

// The lists built from the well-known folders (home, roaming and local folders).
ResetPaths DefaultResetPaths();
// The lists for a given home folder, roaming folder and journal (tests).
ResetPaths MakeResetPaths(const std::string& norvakHome, const std::string& roamingDir, std::string journalPath);

class Resetter {
 public:
  Resetter(ResetPaths paths, ResetHooks hooks);

  // Resets in place; errors carry the "AppFactoryReset" recovery.
  base::Error Reset(const base::Context& ctx);
  // Resets inside an engine restart.
  base::Error ResetWithRestart(const base::Context& ctx);
  // Stops the engine and removes what the product created for the user.
  base::Error Uninstall(const base::Context& ctx, const std::string& dataFolder);

  const ResetPaths& paths() const { return paths_; }

 private:
  base::Error reset(const base::Context& ctx);
  base::Error resetCliContext(const base::Context& ctx, const Settings& settings);
  base::Error resetCmdlineSetup();
  bool isEnabled(const base::Context& ctx, std::string_view feature) const;
  // The entries of norvakHome a reset removes: all but the kept folders and the folders that
  // hold what the reset moved aside.
  base::Result<std::vector<std::string>> getAdditionalFilesToReset(const std::vector<std::string>& backupFolders) const;

  ResetPaths paths_;
  ResetHooks hooks_;
};

// The entries of folder that hold none of the kept paths.
base::Result<std::vector<std::string>> allFiles(const std::string& folder, const std::vector<std::string>& keep);

}  // namespace norvak::corehost::app
