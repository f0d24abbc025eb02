// Binds the system-proxy machinery to the backend's settings: the machinery reads and writes
// its settings through typed settings, and follows their changes.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/channel_watch.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/cmd/corehost/internal/systemproxy/source.h"

namespace norvak::corehost::httpclient {

class BackendHttpClient {
 public:
  // Stops the change follower.
  ~BackendHttpClient();
  BackendHttpClient(const BackendHttpClient&) = delete;
  BackendHttpClient& operator=(const BackendHttpClient&) = delete;

  // Starts following the settings until ctx ends, then configures the machinery with the
  // current settings and returns its error. Once per link.
  base::Error Initialize(const base::Context& ctx);

 private:
  friend std::shared_ptr<BackendHttpClient> NewBackendHttpClient(const std::shared_ptr<component::Factory>&,
                                                                  std::shared_ptr<systemproxy::Manager>);
  BackendHttpClient(std::shared_ptr<component::Settings<systemproxy::Settings>> settings,
                    std::shared_ptr<systemproxy::Manager> manager)
      : settings(std::move(settings)), manager(std::move(manager)) {}

  std::shared_ptr<component::Settings<systemproxy::Settings>> settings;
  std::shared_ptr<systemproxy::Manager> manager;
  base::ChannelWatch follower;
};

// Until the assembly installs typed settings: the system-proxy settings as the loader reads
// them, with no way to change them.
void UseSettingsLoader(std::shared_ptr<settingsloader::SettingsLoader> loader);

// Installs the typed settings as the system-proxy package's settings source (updates go out
// under the source name "BackendHttpClient").
std::shared_ptr<BackendHttpClient> NewBackendHttpClient(const std::shared_ptr<component::Factory>& factory,
                                                        std::shared_ptr<systemproxy::Manager> manager);

}  // namespace norvak::corehost::httpclient
