#include "common/cmd/shellgate/operations/operations.h"

#include <string>
#include <vector>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/pkg/backend/engine/engine.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::shellgate::operations {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("operations");
  return l;
}
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("operations", {});
  return h;
}

std::pair<bool, base::Error> switchTo(const base::Context& ctx, backend::Client& client, const std::string& mode) {
  if (auto err = client.SwitchEngine(ctx, backend::engine::Switch{mode})) {
    return {false, errs().Wrap(err, "switching to " + mode + " engine")};
  }
  return {true, {}};
}

}  // namespace

bool UseWindowsContainers(backend::Client& client) {
  auto flat = client.GetFlatSettings(base::Context::Background());
  if (!flat.ok()) {
    log().Warnf("failed to get settings: %s", flat.error());
    return false;
  }
  auto it = flat->find("useWindowsContainers");
  const bool windows = it != flat->end() && it->second.is_boolean() && it->second.get<bool>();
  log().Info("Windows containers enabled:", windows);
  return windows;
}

std::pair<bool, base::Error> SwitchLinuxEngine(const base::Context& ctx, backend::Client& client) {
  if (!UseWindowsContainers(client)) {
    log().Info("The Linux engine is already active, no switch required.");
    return {false, {}};
  }
  log().Info("Switching to the Linux engine.");
  return switchTo(ctx, client, "linux");
}

std::pair<bool, base::Error> SwitchWindowsEngine(const base::Context& ctx, backend::Client& client) {
  if (UseWindowsContainers(client)) {
    log().Info("The Windows engine is already active, no switch required.");
    return {false, {}};
  }
  log().Info("Switching to the Windows engine.");
  return switchTo(ctx, client, "windows");
}

std::pair<bool, base::Error> SwitchDaemon(const base::Context& ctx, backend::Client& client) {
  log().Info("switchDaemon, detecting current engine.");
  if (UseWindowsContainers(client)) return SwitchLinuxEngine(ctx, client);
  return SwitchWindowsEngine(ctx, client);
}

base::Error Shutdown(const base::Context& ctx, backend::Client& client) {
  log().Info("Stopping norvak desktop.");
  return client.QuitApp(ctx);
}

base::Error GetFileSharingDirectories(std::ostream& out, backend::Client& client) {
  auto flat = client.GetFlatSettings(base::Context::Background());
  if (!flat.ok()) return errs().Wrap(flat.error(), "failed to get settings");
  std::vector<std::string> dirs;
  auto it = flat->find("filesharingDirectories");
  if (it != flat->end() && it->second.is_array()) {
    for (const auto& d : it->second) {
      if (d.is_string()) dirs.push_back(d.get<std::string>());
    }
  }
  log().Info("Getting file sharing directories.");
  log().Info("File sharing directories: ", base::Sprint(dirs));
  out << base::Join(dirs, ",") << "\n" << std::flush;
  if (!out) return errs().Wrap(base::Error::New("write error"), "failed to write to stdout");
  return {};
}

}  // namespace norvak::shellgate::operations
