/*
 * Shows message boxes by running the desktop UI program with the texts as arguments, and keeps in
 * the settings the identifiers of the boxes the user opted out of. The Display methods differ just
 * in button label and kind; they share show, which returns the result of the run. None of them
 * looks at the opt-out list, so that check is left to the caller.
 */
#include "common/cmd/corehost/internal/alert/alert.h"

#include <algorithm>

#include "base/process.h"

namespace norvak::corehost::alert {

Alert::Alert(const std::shared_ptr<component::Factory>& factory, std::function<std::string()> executable)
    : view(component::NewSettings<settings>(factory)),
      updater(component::NewSettingsUpdater<settings>("alert", factory)),
      executable(std::move(executable)) {}

base::Error Alert::show(const std::string& title, const std::string& description, const char* button,
                        const char* kind) {
  // Asked again for each box rather than stored, so a path that changes between two boxes is
  // picked up.
  const std::string exe = executable();
  if (exe.empty()) return base::Error::New("showing a message box: the desktop UI program is not installed");
  base::Command cmd(exe, {"--name", "message-box", "--title", title, "--description", description, "--button", button,
                          "--kind", kind});
  cmd.Path = exe;
  return cmd.Run();
}

base::Error Alert::DisplayInfoMessageBox(const std::string& title, const std::string& description) {
  return show(title, description, "Close", "info");
}
base::Error Alert::DisplayWarningMessageBox(const std::string& title, const std::string& description) {
  return show(title, description, "Close", "warning");
}
base::Error Alert::DisplayErrorMessageBox(const std::string& title, const std::string& description) {
  return show(title, description, "Quit", "error");
}

bool Alert::IsOptedOut(const std::string& id) {
  if (id.empty()) return false;
  const auto seen = view->Get().DisplayedElectronPopup;
  return std::find(seen.begin(), seen.end(), id) != seen.end();
}

void Alert::OptOutMessageBox(const std::string& id) {
  // An identifier already listed causes no settings update, so two requests for "wsl-slow" leave
  // one entry.
  if (id.empty() || IsOptedOut(id)) return;
  updater->Update([&](settings* s) { s->DisplayedElectronPopup.push_back(id); });
}

}  // namespace norvak::corehost::alert
