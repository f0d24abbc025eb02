// The experiment routes: the variant of an experiment and experiment events, for the user
// interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/experiments/experiments.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::experiments {

using backend::experiments::Event;
using backend::experiments::Experiment;

// The experiments client as the routes use it.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<Experiment> GetExperiment(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error TrackExperiment(const base::Context& ctx, const Event& event) = 0;
};

class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<Manager> manager) : manager(std::move(manager)) {}
  std::vector<ipc::Route> Routes() override;

 private:
  std::shared_ptr<Manager> manager;
};

}  // namespace norvak::corehost::handlers::experiments
