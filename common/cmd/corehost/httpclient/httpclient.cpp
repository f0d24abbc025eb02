/*
 * Tells the system-proxy package where to read and write its settings, and hands later changes to
 * its manager. A read-only source over the loader can serve first; making the client replaces it
 * with typed settings. Initialize starts the follower before it configures the manager, and the
 * destructor stops it.
 */
#include "common/cmd/corehost/httpclient/httpclient.h"

#include "common/cmd/corehost/internal/component/record.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::httpclient {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("httpclient");
  return log;
}

}  // namespace

void UseSettingsLoader(std::shared_ptr<settingsloader::SettingsLoader> loader) {
  systemproxy::SetSettingsSource(
      [loader] {
        // Filled anew on each read, so callers see the loader's current values.
        systemproxy::Settings s;
        component::RecordFiller filler(component::DescribeRecord<systemproxy::Settings>(), &s);
        loader->Get(filler);
        return s;
      },
      nullptr);
}

std::shared_ptr<BackendHttpClient> NewBackendHttpClient(const std::shared_ptr<component::Factory>& factory,
                                                        std::shared_ptr<systemproxy::Manager> manager) {
  auto view = component::NewSettings<systemproxy::Settings>(factory);
  auto updater = component::NewSettingsUpdater<systemproxy::Settings>("BackendHttpClient", factory);
  // The source holds the view and the updater itself, so it goes on working after the client is
  // gone.
  systemproxy::SetSettingsSource([view] { return view->Get(); },
                                 [updater](const std::function<void(systemproxy::Settings*)>& edit) {
                                   updater->Update(edit);
                                 });
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<BackendHttpClient>(new BackendHttpClient(std::move(view), std::move(manager)));
}

BackendHttpClient::~BackendHttpClient() {
  // Closing the notification wakes the follower even while the backend's context lives.
  settings->EndNotify();
  // The handler uses `this`, so it must end before the members do.
  follower.Reset();
}

base::Error BackendHttpClient::Initialize(const base::Context& ctx) {
  if (follower) return base::Error::New("the backend HTTP client is already initialized");
  // The channel is made here, so that a change between now and the follower's first wait is
  // not lost.
  auto changes = settings->Notify();
  follower = base::Follow<systemproxy::Settings>(
      "httpclient settings follower", *changes, ctx, [this, changes](std::optional<systemproxy::Settings> next) {
        if (!next) return;
        Log().Info("httpclient settings changed");
        // A refused change is only logged; the follower goes on to the next one.
        if (base::Error err = manager->SetSettings(*next)) Log().Warnf("setting system proxy settings: %v", err);
      });
  return manager->Initialize(settings->Get());
}

}  // namespace norvak::corehost::httpclient
