#include "common/cmd/shellgate/analytics/analytics.h"

#include "base/format.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::shellgate::analytics {

std::string flagToUsage(std::string_view arg) {
  while (arg.starts_with('-')) arg.remove_prefix(1);
  if (arg == "Usage") return "usage";
  if (arg == "Shutdown") return "shutdown";
  if (arg == "SharedDrives") return "shared_drives";
  if (arg == "SwitchDaemon") return "switch_daemon";
  if (arg == "SwitchLinuxEngine") return "switch_linux_engine";
  if (arg == "SwitchWindowsEngine") return "switch_windows_engine";
  return "unknown";
}

base::Error Client::updateNorvakCliUsage(std::string_view arg, bool verbose, const std::string& status) const {
  static const logger::ComponentLogger log = logger::Component("analytics");
  static const errordef::Helper errs = errordef::NewHelper("analytics", {});
  const backend::analytics::NorvakCliUsage usage{1, flagToUsage(arg), status, verbose};
  log.Infof("Updating norvak cli usage: %+v", usage);
  if (auto err = backend.UpdateNorvakCliUsage(base::Context::Background(), usage)) {
    return errs.Wrap(err, "failed to update norvak cli usage");
  }
  return {};
}

}  // namespace norvak::shellgate::analytics
