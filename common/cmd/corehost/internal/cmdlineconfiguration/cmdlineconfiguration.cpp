/*
 * Keeps two entries of the user's config.json, the hints plugin's "enabled" and the "hooks"
 * feature, equal to one boolean. New fixes the file's path and makes the settings view; Initialize
 * then sets up the installer and subscribes to that view, so it has to come after New. From there
 * a flip of EnableCliHints runs through SetCLIHints, which loads the record, changes the two
 * entries and writes the file anew. IsCLIHintsEnabled keeps no cached answer and reads the file on
 * each call.
 */
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration.h"

#include <fstream>
#include <sstream>

#include "cli/config/config.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/atomicwriter.h"
#include "platform/filepath.h"

namespace norvak::corehost::cmdlineconfiguration {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("cmdlineconfiguration");
  return l;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("cmdlineconfiguration", {});
  return h;
}

constexpr const char* kHintsPlugin = "-x-cli-hints";

// The framework's own text of the record (auths encoded), indented with two blanks.
base::Result<std::string> twoSpaceText(cli::config::configfile::ConfigFile& file) {
  auto text = file.Marshal();
  if (!text.ok()) return text.error();
  std::string out;
  size_t i = 0;
  // Each pass handles one line: its leading tabs become two blanks each, then the rest is copied.
  // A line of two tabs and "k": "v" comes out with four blanks in front.
  while (i < text->size()) {
    // Tabs lead the lines only: inside JSON strings a tab is always escaped.
    while (i < text->size() && (*text)[i] == '\t') {
      out += "  ";
      ++i;
    }
    const size_t nl = text->find('\n', i);
    // The + 1 takes the newline along. On a last line without one, npos copies the remainder and i
    // moves to the end, which ends the loop.
    out.append(*text, i, nl == std::string::npos ? std::string::npos : nl - i + 1);
    i = nl == std::string::npos ? text->size() : nl + 1;
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::shared_ptr<Configuration> New(const std::shared_ptr<component::Factory>& factory) {
  std::shared_ptr<Configuration> c(new Configuration());
  c->settingsView = component::NewSettings<settings>(factory);
  c->settingsUpdater = component::NewSettingsUpdater<settings>("cmdlineconfiguration", factory);
  // The path is stored as text here, so the paths package has to be set up before New is called.
  c->cliConfigPath = paths::Home(".norvak", "config.json");
  c->shellCompletionSetup = shellcompletion::New();
  return c;
}

base::Error Configuration::Initialize(bool repair) {
  auto installer = cmdline::NewCmdlineSetup("", "");
  if (!installer.ok()) return errs().Wrap(installer.error(), "initialising configurator");
  configurator = *installer;
  if (auto err = configurator->InstallNorvakCliPlugins()) {
    return errs().Wrap(err, "ensuring norvak cli plugins are installed at startup");
  }
  // An unset switch is not passed on, which leaves the installer at its own default; an explicit
  // false is.
  if (auto s = settingsView->Get(); s.TranslumeEnabled) configurator->IncludeTranslume(*s.TranslumeEnabled);
  auto binary = paths::InstallPaths().NorvakBinary();
  if (!binary.ok()) return errs().Wrap(binary.error(), "getting norvak binary path");
  shellCompletionSetup->Initialize(configurator->User().HomeDir, *binary);
  if (auto s = settingsView->Get(); s.RequireCorvane && repair) {
    // The repair never ends in the user's cancellation on this host: its outcome is final.
    if (auto err = RepairConfiguration(s)) return errs().Wrap(err, "repairing zivevo configuration");
    return {};
  }
  // The view reports changes of other fields too, so only a flip of EnableCliHints reaches the
  // file. A failed write has no caller to go back to and is logged.
  settingsView->OnChanges([this](const settings& old, const settings& now) {
    if (old.EnableCliHints == now.EnableCliHints) return;
    if (auto err = SetCLIHints(now.EnableCliHints)) log().Warnf("setting cli hints: %v", err);
  });
  return {};
}

base::Error Configuration::SetCLIHints(bool enabled) {
  auto [file, err] = cli::config::Load(cli::config::Dir());
  // A file that is there but does not read is the user's: it is never written over.
  if (err) return errs().Wrap(err, "reading the cli configuration");
  const std::string want = enabled ? "true" : "false";

  // Creates the plugin's entry when the file has none; hints refers into file, so setting it below
  // changes the record that is written.
  auto& hints = file.Plugins[kHintsPlugin];
  if (auto it = hints.find("enabled"); it != hints.end() && it->second == want) {
    log().Info("CLI hints already set to " + want);
  } else {
    log().Info("setting CLI hints to " + want);
    hints["enabled"] = want;
  }
  if (auto it = file.Features.find("hooks"); it != file.Features.end() && it->second == want) {
    log().Info("CLI hooks already set to " + want);
  } else {
    log().Info("setting CLI hooks to " + want);
  }
  file.Features["hooks"] = want;

  // The whole loaded record is written, also when both values already matched, so entries not
  // touched here are carried over.
  auto text = twoSpaceText(file);
  if (!text.ok()) return text.error();
  if (auto e = platform::MkdirAll(platform::Dir(cliConfigPath), 0755)) return e;
  return platform::atomicwriter::WriteFile(cliConfigPath, *text, 0644);
}

bool Configuration::IsCLIHintsEnabled() {
  std::ifstream in(cliConfigPath);
  // No file, no plugin entry or no "enabled" key all count as hints being on.
  if (!in) return true;
  std::stringstream text;
  text << in.rdbuf();
  auto file = cli::config::configfile::New(cliConfigPath);
  // A file that does not parse is only logged; the look-up goes on with what the record holds.
  if (auto err = file.LoadFromString(text.str())) {
    log().Warnf("invalid cli config at %s %v", cliConfigPath, err);
  }
  auto plugin = file.Plugins.find(kHintsPlugin);
  if (plugin == file.Plugins.end()) return true;
  auto enabled = plugin->second.find("enabled");
  // Only the exact text "false" turns hints off; "False" or "0" leaves them on.
  return enabled == plugin->second.end() || enabled->second != "false";
}

}  // namespace norvak::corehost::cmdlineconfiguration
