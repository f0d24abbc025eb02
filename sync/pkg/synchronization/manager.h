// Every synchronisation session of the process: loaded at start, created, listed as a long
// poll on one state index, and flushed, paused, resumed, reset or terminated by selection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sync/pkg/logging/logger.h"
#include "sync/pkg/selection/selection.h"
#include "sync/pkg/state/tracker.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/synchronization/session.h"
#include "sync/pkg/url/url.h"

namespace norvak::sync::synchronization {

class controller;

struct Listing {
  uint64_t stateIndex = 0;
  std::vector<State> states;
};

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> NewManager(logging::Logger logger);
  ~Manager();

  base::Result<std::string> Create(const base::Context& ctx, const url::URL& alpha, const url::URL& beta,
                                   const Configuration& configuration, const Configuration& configurationAlpha,
                                   const Configuration& configurationBeta, const std::string& name,
                                   const std::map<std::string, std::string>& labels, bool paused,
                                   const std::string& prompter);
  base::Result<Listing> List(const base::Context& ctx, const selection::Selection& selection,
                             uint64_t previousStateIndex);
  // Calls fn on a worker of the event loop once List with previousStateIndex would answer
  // without waiting: for a follower of the sessions that holds no thread meanwhile.
  state::Tracker::ChangeWatch WhenChanged(uint64_t previousStateIndex, std::function<void(base::Error)> fn);
  base::Error Flush(const base::Context& ctx, const selection::Selection& selection, const std::string& prompter,
                    bool skipWait);
  base::Error Pause(const base::Context& ctx, const selection::Selection& selection, const std::string& prompter);
  base::Error Resume(const base::Context& ctx, const selection::Selection& selection, const std::string& prompter);
  base::Error Reset(const base::Context& ctx, const selection::Selection& selection, const std::string& prompter);
  base::Error Terminate(const base::Context& ctx, const selection::Selection& selection, const std::string& prompter);
  // Halts every session for process exit; their files stay for the next start.
  void Shutdown();

 private:
  explicit Manager(logging::Logger logger);
  base::Result<std::vector<std::shared_ptr<controller>>> selectControllers(const selection::Selection& selection);
  std::vector<std::shared_ptr<controller>> allControllers();
  base::Result<std::vector<std::shared_ptr<controller>>> findControllersBySpecification(
      const std::vector<std::string>& specifications);
  base::Result<std::vector<std::shared_ptr<controller>>> findControllersByLabelSelector(const std::string& selector);

  logging::Logger logger_;
  std::shared_ptr<state::Tracker> tracker_;
  state::TrackingLock sessionsLock_;
  std::map<std::string, std::shared_ptr<controller>> sessions_;
  bool shutDown_ = false;
};

}  // namespace norvak::sync::synchronization
