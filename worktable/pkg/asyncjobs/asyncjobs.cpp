#include "worktable/pkg/asyncjobs/asyncjobs.h"

#include <chrono>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/analytics/analytics.h"

namespace norvak::worktable::asyncjobs {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("asyncjobs");
  return l;
}

bool finished(const std::shared_ptr<Job>& j) {
  return j->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

std::shared_ptr<Job> JobMap::Get(const std::string& id) const {
  std::shared_lock lock(lock_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

void JobMap::Remove(const std::string& id) {
  std::unique_lock lock(lock_);
  jobs_.erase(id);
}

std::shared_ptr<Job> JobMap::PutIfAbsent(const std::string& id, std::shared_ptr<Job> job) {
  std::unique_lock lock(lock_);
  auto [it, put] = jobs_.emplace(id, std::move(job));
  return put ? nullptr : it->second;
}

Runner::~Runner() {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(allMu_);
    all.swap(all_);
  }
  for (auto& j : all) j->cancel();
  for (auto& j : all) j->task.Join();
}

base::Error Runner::StartAsync(const base::Context& ctx, const devenvs::DevEnv& env, const std::string& action,
                               JobFunc fn) {
  auto job = std::make_shared<Job>();
  job->action = action;
  // Not the request's context, which ends with the answer; its usage event goes along as a copy.
  std::tie(job->ctx, job->cancel) = base::WithCancel(analytics::Propagate(ctx, base::Context::Background()));
  auto promise = std::make_shared<std::promise<void>>();
  job->done = promise->get_future().share();
  if (auto running = jobs_.PutIfAbsent(env.ID.String(), job)) {
    job->cancel();
    return base::Error::New(base::Sprintf("job already in progress for %v : %s", env, running->action));
  }
  // Under the lock, so that the task is in place before anyone may join it.
  std::lock_guard lock(allMu_);
  std::erase_if(all_, [](const std::shared_ptr<Job>& j) {
    if (!finished(j)) return false;
    j->task.Join();
    return true;
  });
  job->task = base::Task("job " + action, [this, job, env, fn = std::move(fn), promise] {
    run(job, env, fn);
    promise->set_value();
  });
  all_.push_back(job);
  return {};
}

void Runner::run(const std::shared_ptr<Job>& job, const devenvs::DevEnv& env, const JobFunc& fn) {
  log().Infof("starting async %+v %s", env, job->action);
  auto opened = progress::NewFileLogger(store_, env);
  if (!opened) {
    // The status first, then the table: a job started once this one has left must never have
    // its status overwritten by this one's.
    recordError(env, opened.error());
    jobs_.Remove(env.ID.String());
    return;
  }
  auto& [logger, close] = *opened;
  base::Error err = fn(job->ctx, *logger);
  if (err && job->ctx.IsDone()) {
    if (base::Error failed = devEnvService_.UpdateEnvStatus(env.ID, storeevents::kStatusStopping,
                                                            job->action + " canceled")) {
      log().Error("failed to update env status", failed);
    }
    logger->Log(err.Message()).IgnoreError();  // the log is the user's view only
    log().Info(err);
  } else if (err) {
    recordError(env, err);
    logger->Log(err.Message()).IgnoreError();  // the log is the user's view only
  } else {
    log().Infof("async %s %s done", env.Name, job->action);
  }
  jobs_.Remove(env.ID.String());
  close().IgnoreError();  // everything written has reached the file
}

void Runner::recordError(const devenvs::DevEnv& env, const base::Error& err) {
  log().WithFields({{"env", env.ID.value}, {"env_name", env.Name}, {"env_err", err.Message()}}).Error(err);
  if (base::Error failed = devEnvService_.UpdateEnvStatus(env.ID, storeevents::kStatusError, err.Message())) {
    log().WithField("error", failed.Message()).Warn("Failed to update env with error");
  }
}

void Runner::Cancel(const devenvs::ID& id) {
  auto job = jobs_.Get(id.String());
  if (!job) return;
  if (base::Error err = devEnvService_.UpdateEnvStatus(id, storeevents::kStatusStopping, "cancelling " + job->action)) {
    log().Error("failed to update env status", err);
  }
  log().Infof("Canceling %s %s", id.value, job->action);
  job->cancel();
  log().Infof("waiting for %s %s ...", id.value, job->action);
  job->done.wait();
  log().Infof("Canceled %s %s", id.value, job->action);
}

void Runner::Wait(const devenvs::ID& id) {
  auto job = jobs_.Get(id.String());
  if (!job) return;
  log().Infof("waiting for %s %s ...", id.value, job->action);
  job->done.wait();
}

}  // namespace norvak::worktable::asyncjobs
