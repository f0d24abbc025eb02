#include "common/cmd/corehost/internal/systemproxy/source.h"

#include <mutex>

#include "base/panic.h"

namespace norvak::corehost::systemproxy {
namespace {

struct source {
  std::mutex m;
  SettingsProvider provider;
  SettingsUpdater updater;
};

source& S() {
  static source* s = new source;  // read by tasks that may outlive static destruction
  return *s;
}

}  // namespace

void SetSettingsSource(SettingsProvider provider, SettingsUpdater updater) {
  std::lock_guard l(S().m);
  S().provider = std::move(provider);
  S().updater = std::move(updater);
}

Settings GetSettings() {
  SettingsProvider provider;
  {
    std::lock_guard l(S().m);
    provider = S().provider;
  }
  if (!provider) base::ThrowPanic("no settings provider available");
  return provider();
}

void UpdateSettings(const std::function<void(Settings*)>& edit) {
  SettingsUpdater updater;
  {
    std::lock_guard l(S().m);
    updater = S().updater;
  }
  if (!updater) base::ThrowPanic("no settings provider available");
  updater(edit);
}

}  // namespace norvak::corehost::systemproxy
