// The modules store and updater as the modules server builds them, once per run of its task,
// over a backend client for the flags, settings, versions and usage events.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/modules/store.h"
#include "common/cmd/corehost/internal/modules/updater.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::modules {

struct Options {
  // The module registry ("https://host[:port]"), whose host image references name.
  std::string registryURL = "https://registry-1.norvak.io";
  // The host of the modules manifest; empty: the maker's.
  std::string manifestSite;
  // <home>/.norvak.
  std::string configFolder;
};

struct Parts {
  std::shared_ptr<Updater> updater;
  std::shared_ptr<Store> store;
  // Nothing publishes on it yet; its route serves it.
  std::shared_ptr<ipc::Events> events;
};

base::Result<Parts> initialize(const base::Context& ctx, std::shared_ptr<backend::modules::VersionLoader> versions,
                               std::shared_ptr<FeatureChecker> featureChecker,
                               std::shared_ptr<SettingsAccessor> settingsAccessor,
                               std::shared_ptr<VersionsRepublisher> republisher, std::shared_ptr<Tracker> tracker,
                               const Options& options);

// An updater of its own over a new backend client for "modules" and a new store: the
// application reset's, sharing nothing with the modules server.
base::Result<std::shared_ptr<Updater>> GetModulesUpdater(const base::Context& ctx,
                                                         std::shared_ptr<backend::modules::VersionLoader> versions,
                                                         std::shared_ptr<FeatureChecker> featureChecker,
                                                         std::shared_ptr<SettingsAccessor> settingsAccessor,
                                                         const Options& options);

// The republisher and the tracker over a backend client.
std::shared_ptr<VersionsRepublisher> ClientRepublisher(std::shared_ptr<backend::Client> client);
std::shared_ptr<Tracker> ClientTracker(std::shared_ptr<backend::Client> client);

}  // namespace norvak::corehost::modules
