#include "common/cmd/corehost/internal/systemproxy/source.h"

#include <mutex>

#include "base/panic.h"
#include "common/pkg/logger/logger.h"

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

const base::Error& errNotAvailable() {
  static const base::Error err = base::Error::New("system proxy: not available");
  return err;
}

class notAvailableManager : public Manager {
 public:
  base::Error Initialize(const Settings&) override {
    // Start-up goes on without the system proxies: the backend is usable without them.
    logger::Component("httpclient").Warnf("%v: proxy settings are not applied", errNotAvailable());
    return {};
  }
  base::Error SetSettings(const Settings&) override { return errNotAvailable(); }
};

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

std::shared_ptr<Manager> NotAvailableManager() { return std::make_shared<notAvailableManager>(); }

}  // namespace norvak::corehost::systemproxy
