/*
 * Maintains the list of host folders shared with the VM through host-only routes. Sharing and
 * unsharing both turn the directory into a canonical server path, then ask the path controller
 * whether the settings already cover it: sharing writes only when the path is not covered,
 * unsharing only when it is. The controller's settings come from the same factory as the
 * handler's, so a stored change counts in later checks.
 */
#include "common/cmd/corehost/internal/handlers/filesharing/filesharing.h"

#include <algorithm>

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/backend/filesharing/filesharing.h"

namespace norvak::corehost::handlers::filesharing {

Handler::Handler(std::shared_ptr<pathcontroller::DesktopPathController> pathController, bool unattended,
                 std::shared_ptr<component::Settings<settings>> view,
                 std::shared_ptr<component::SettingsUpdater<settings>> updater)
    : pathController(std::move(pathController)),
      unattended(unattended),
      view(std::move(view)),
      updater(std::move(updater)) {}

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory, bool unattended) {
  // The callback below keeps this view alive and calls Get on each run, so approval follows the
  // settings as they change.
  auto controllerView = component::NewSettings<pathcontroller::Settings>(factory);
  auto controller = std::make_shared<pathcontroller::DesktopPathController>(
      std::vector<std::string>{},
      [controllerView]() -> base::Result<pathcontroller::Settings> { return controllerView->Get(); }, nullptr);
  return std::make_shared<Handler>(controller, unattended, component::NewSettings<settings>(factory),
                                   component::NewSettingsUpdater<settings>("filesharinghandler", factory));
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  // Both POST routes take the same body and differ only in the member function they call with its
  // directory.
  auto withShare = [this](base::Error (Handler::*op)(const base::Context&, const std::string&)) {
    return WithBody<backend::filesharing::Share>([this, op](ipc::Session& s, const backend::filesharing::Share& share) {
      return (this->*op)(s.RequestContext(), share.Directory);
    });
  };
  return {
      {Method::POST, "/filesharing/share", withShare(&Handler::ShareDirectory), {AllowHost}},
      {Method::POST, "/filesharing/unshare", withShare(&Handler::UnshareDirectory), {AllowHost}},
      {Method::GET, "/filesharing/must-prompt-approval",
       [this](ipc::Session& s) { return s.JsonResponse(MustPromptApproval(s.RequestContext())); }, {AllowHost}},
  };
}

base::Error Handler::ShareDirectory(const base::Context&, const std::string& directory) {
  // Shared as Windows names it: "C:\Users\me." is the folder C:\Users\me.
  auto server = pathController->GetServerPath("", pathcontroller::TrimWindowsNames(directory));
  if (!server.ok()) return server.error();
  base::Error approved = pathController->Approve(*server);
  if (!approved) return {};
  // A permission error is how the controller says "not shared", which is the case to go on with;
  // other errors go back to the caller.
  if (!base::Is(approved, base::ErrPermission)) return approved;
  updater->Update([&](settings* s) { s->FilesharingDirectories.push_back(*server); });
  return {};
}

base::Error Handler::UnshareDirectory(const base::Context&, const std::string& directory) {
  auto server = pathController->GetServerPath("", pathcontroller::TrimWindowsNames(directory));
  if (!server.ok()) return server.error();
  base::Error approved = pathController->Approve(*server);
  // Not shared, so there is nothing to remove and the call succeeds.
  if (base::Is(approved, base::ErrPermission)) return {};
  if (approved) return approved;
  std::vector<std::string> kept = view->Get().FilesharingDirectories;
  std::erase(kept, *server);
  updater->Update([&](settings* s) { s->FilesharingDirectories = kept; });
  return {};
}

bool Handler::MustPromptApproval(const base::Context&) { return !unattended; }

}  // namespace norvak::corehost::handlers::filesharing
