// The experiments client: which variant of an experiment this user sees, and experiment
// events, through the experiments service with the user's identity added. Nothing reaches the
// service unless the user agreed to usage analytics and the flag VWOIntegration is on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/experiments/experiments_settings.h"
#include "common/cmd/corehost/internal/experiments/vwo/vwo.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/backend/experiments/experiments.h"
#include "common/pkg/backend/registry/registry.h"

namespace norvak::corehost::experiments {

using backend::experiments::Event;
using backend::experiments::Experiment;

class Manager {
 public:
  // `getSettings` reads the settings view; `userID` the installation's anonymous id.
  Manager(std::function<experiments::settings()> getSettings, std::shared_ptr<features::Query> featuresManager,
          std::shared_ptr<vwo::Client> vwoClient, std::function<std::string()> userID);

  void UpdateLoginInfo(const base::Context& ctx, const backend::registry::NorvakHubInfo& info);
  base::Result<Experiment> GetExperiment(const base::Context& ctx, const std::string& name);
  base::Error TrackExperiment(const base::Context& ctx, const Event& event);

 private:
  bool isEnabled(const base::Context& ctx);

  std::mutex m;
  backend::registry::NorvakHubInfo loginInfo;
  std::shared_ptr<features::Query> featuresManager;
  std::shared_ptr<vwo::Client> vwoClient;
  std::function<experiments::settings()> settings;
  std::function<std::string()> userID;
};

// The service's address for the stage flag.
std::string ServiceURL(bool stage);

// As the backend builds it: the release or staging service over the default transport.
std::shared_ptr<Manager> NewManager(std::function<experiments::settings()> getSettings,
                                    std::shared_ptr<features::Query> featuresManager, bool stage);

}  // namespace norvak::corehost::experiments
