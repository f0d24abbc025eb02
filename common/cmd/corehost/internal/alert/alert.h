// Blocking message boxes shown through the desktop UI program, and the boxes the user has
// already seen.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "common/cmd/corehost/internal/alert/alert_settings.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"

namespace norvak::corehost::alert {

class Alert {
 public:
  // executable: the UI program's path ("" when it is not installed).
  Alert(const std::shared_ptr<component::Factory>& factory, std::function<std::string()> executable);

  base::Error DisplayInfoMessageBox(const std::string& title, const std::string& description);
  base::Error DisplayWarningMessageBox(const std::string& title, const std::string& description);
  base::Error DisplayErrorMessageBox(const std::string& title, const std::string& description);
  bool IsOptedOut(const std::string& id);
  void OptOutMessageBox(const std::string& id);

 private:
  base::Error show(const std::string& title, const std::string& description, const char* button, const char* kind);

  std::shared_ptr<component::Settings<settings>> view;
  std::shared_ptr<component::SettingsUpdater<settings>> updater;
  std::function<std::string()> executable;
};

}  // namespace norvak::corehost::alert
