#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/distrowatcher/distrowatcher.h"

#include "base/format.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/registry.h"

namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("defaultdistrowatcher", {});
  return h;
}

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("defaultdistrowatcher");
  return l;
}

std::string text(const DistroMap& m) {
  std::string out = "map[";
  bool first = true;
  for (auto& [name, d] : m) {
    out += base::Sprintf("%s%s:{%t %s %s %d}", first ? "" : " ", name, d.IsDefault, d.Name, d.State, d.WSLVersion);
    first = false;
  }
  return out + "]";
}

class distroWatcher final : public DistroWatcher {
 public:
  distroWatcher(std::shared_ptr<ErrorReporter> reporter, std::shared_ptr<windows::registry::RegistryKeyWatcher> w)
      : errorReporter(std::move(reporter)), registryKeyWatcher(std::move(w)) {}

  base::Partial<DistroMap> GetDistrosFromWindowsRegistry() override { return scrapeWslDistrosFromRegistry(); }

  std::shared_ptr<base::Channel<bool>> Notify() override { return notifyDistroChange; }

  void Run(const base::Context& ctx) override {
    Log().Info("starting distro watcher");
    notifyDistroChange->TryRecv();
    auto [set, err] = GetDistrosFromWindowsRegistry();
    if (err) Log().Warnf("failed to get distros from Windows Registry: %v", err);
    distros.store(std::make_shared<const DistroMap>(std::move(set)));
    while (true) {
      base::Error werr = watch(ctx);
      if (ctx.IsDone() || !werr || base::Is(werr, base::ErrCanceled)) break;
      if (!shouldRelaunch(ctx, werr)) break;
    }
    Log().Info("stopped distro watcher");
  }

 private:
  base::Error watch(const base::Context& ctx) {
    auto result = registryKeyWatcher->Watch(ctx, [this] { onChange(); });
    if (!result.ok()) return errs().Wrap(result.error(), "setting up WSL distro watcher");
    std::optional<base::Error> final = (*result)->Recv(ctx);
    registryKeyWatcher->Stop();
    if (ctx.IsDone()) return {};
    return errs().Wrap(final.value_or(base::Error()), "watching WSL distro");
  }

  bool shouldRelaunch(const base::Context& ctx, const base::Error& err) {
    auto action = errorReporter->ReportErrorToUser(ctx, errs().WithRecovery(err, recovery::WslIntegrationDistroWatcher));
    if (!action.ok()) {
      Log().Warnf("default distro registry key watcher: failed to display error dialog: %s", action.error());
      return false;
    }
    return *action == "Restart";
  }

  void onChange() {
    Log().Info("handling WSL distro change");
    auto [set, err] = GetDistrosFromWindowsRegistry();
    if (err) {
      Log().Warnf("failed to read distros from registry: %s", err);
      return;
    }
    auto before = distros.load();
    if (*before == set) {
      Log().Info("no distro change detected");
      return;
    }
    Log().Infof("detected distro change: %v != %v", text(*before), text(set));
    distros.store(std::make_shared<const DistroMap>(std::move(set)));
    notifyDistroChange->TrySend(true);
  }

  std::shared_ptr<ErrorReporter> errorReporter;
  std::shared_ptr<windows::registry::RegistryKeyWatcher> registryKeyWatcher;
  std::shared_ptr<base::Channel<bool>> notifyDistroChange = std::make_shared<base::Channel<bool>>(1);
  std::atomic<std::shared_ptr<const DistroMap>> distros{std::make_shared<const DistroMap>()};
};

}  // namespace

base::Partial<DistroMap> scrapeWslDistrosFromRegistry() {
  using platform::RegistryRoot;
  auto key = platform::OpenKey(RegistryRoot::CurrentUser, kLxssKey);
  if (!key.ok()) return {{}, key.error()};
  auto def = key->GetStringValue("DefaultDistribution");
  if (!def.ok()) {
    if (def.error() == platform::ErrRegistryNotExist) return {{}, {}};
    return {{}, def.error()};
  }
  auto subkeys = platform::ReadSubKeyNames(RegistryRoot::CurrentUser, kLxssKey);
  if (!subkeys.ok()) return {{}, subkeys.error()};
  DistroMap out;
  for (const std::string& sub : *subkeys) {
    auto k = platform::OpenKey(RegistryRoot::CurrentUser, std::string(kLxssKey) + "\\" + sub);
    if (!k.ok()) {
      Log().Warnf("failed to open key %s: %v", sub, k.error());
      continue;
    }
    auto state = k->GetIntegerValue("State");
    if (!state.ok()) {
      Log().Warnf("failed to read state for %s: %v", sub, state.error());
      continue;
    }
    if (*state != 1) {
      Log().Infof("skipping distro %s with state %d", sub, *state);
      continue;
    }
    auto name = k->GetStringValue("DistributionName");
    if (!name.ok()) {
      Log().Warnf("failed to read distribution name for %s: %v", sub, name.error());
      continue;
    }
    auto version = k->GetIntegerValue("Version");
    if (!version.ok()) {
      Log().Warnf("failed to read version for %s: %v", sub, version.error());
      continue;
    }
    if (*version != 1 && *version != 2) {
      Log().Warnf("unexpected wsl version %d for %s", *version, sub);
      continue;
    }
    out[*name] = Distro{.IsDefault = sub == *def, .Name = *name, .State = "Running",
                        .WSLVersion = static_cast<int>(*version)};
  }
  return {out, {}};
}

std::shared_ptr<DistroWatcher> NewDistroWatcher(std::shared_ptr<ErrorReporter> reporter,
                                                std::shared_ptr<windows::registry::RegistryKeyWatcher> watcher) {
  return std::make_shared<distroWatcher>(std::move(reporter), std::move(watcher));
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher
