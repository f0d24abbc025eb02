// The background jobs of environments: at most one per environment, its output in the
// environment's log, its failure recorded as the environment's error status, and other
// operations able to cancel it or wait for it.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/progress/progress.h"
#include "worktable/pkg/store/store.h"
#include "worktable/pkg/storeevents/storeevents.h"

namespace norvak::worktable::asyncjobs {

using JobFunc = std::function<base::Error(const base::Context& ctx, progress::Logger& logger)>;

struct Job {
  std::string action;
  base::CancelFunc cancel;
  base::Context ctx;
  // Ready once the body has returned and the job has left the table.
  std::shared_future<void> done;
  base::Task task;
};

class JobMap {
 public:
  std::shared_ptr<Job> Get(const std::string& id) const;
  void Remove(const std::string& id);
  // Registers job unless one is there already: the one found, or null when job was put.
  std::shared_ptr<Job> PutIfAbsent(const std::string& id, std::shared_ptr<Job> job);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

class Runner {
 public:
  Runner(store::Store& s, storeevents::Service& devEnvService) : store_(s), devEnvService_(devEnvService) {}
  // Cancels every running job and waits for them.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs fn in the background on a context of its own (not the caller's); refused while the
  // environment has a job.
  [[nodiscard]] base::Error StartAsync(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& action,
                                       JobFunc fn);
  // Cancels the environment's job and waits until its body has returned.
  void Cancel(const devenvs::ID& id);
  void Wait(const devenvs::ID& id);

 private:
  void run(const std::shared_ptr<Job>& job, const devenvs::DevEnv& env, const JobFunc& fn);
  void recordError(const devenvs::DevEnv& env, const base::Error& err);

  store::Store& store_;
  storeevents::Service& devEnvService_;
  JobMap jobs_;
  // Every job started, so that none outlives the runner; finished ones are let go at the next start.
  std::mutex allMu_;
  std::vector<std::shared_ptr<Job>> all_;
};

}  // namespace norvak::worktable::asyncjobs
