// The file-sharing routes: add a host folder to the folders shared with the VM, remove one, and
// say whether the user must be asked before a folder is shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/handlers/filesharing/filesharing_settings.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

namespace norvak::corehost::handlers::filesharing {

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<pathcontroller::DesktopPathController> pathController, bool unattended,
          std::shared_ptr<component::Settings<settings>> view,
          std::shared_ptr<component::SettingsUpdater<settings>> updater);

  std::vector<ipc::Route> Routes() override;

  base::Error ShareDirectory(const base::Context& ctx, const std::string& directory);
  base::Error UnshareDirectory(const base::Context& ctx, const std::string& directory);
  bool MustPromptApproval(const base::Context& ctx);

 private:
  std::shared_ptr<pathcontroller::DesktopPathController> pathController;
  bool unattended;
  std::shared_ptr<component::Settings<settings>> view;
  std::shared_ptr<component::SettingsUpdater<settings>> updater;
};

// The group over the backend's settings; unattended is the backend's start option.
std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory, bool unattended);

}  // namespace norvak::corehost::handlers::filesharing
