// One session's driver: its record and two files, the live state listings show, and the
// lifecycle of its run loop (connect both endpoints, then cycle until something fails).
// Lock order: lifecycleLock_ before stateLock_; the run loop never takes lifecycleLock_.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/loop.h"
#include "base/result.h"
#include "base/task.h"
#include "sync/pkg/logging/logger.h"
#include "sync/pkg/state/tracker.h"
#include "sync/pkg/synchronization/connect.h"
#include "sync/pkg/synchronization/session.h"

namespace norvak::sync::synchronization {

enum class controllerHaltMode : int { Pause = 0, Shutdown = 1, Terminate = 2 };
std::string description(controllerHaltMode mode);

std::string formatEntryForLogging(const core::EntryPtr& entry);

using Labels = std::map<std::string, std::string>;

class controller {
 public:
  struct Empty {};
  using Signal = base::Channel<Empty>;
  using Reply = base::Channel<base::Error>;

  static base::Result<std::shared_ptr<controller>> newSession(
      const base::Context& ctx, logging::Logger logger, std::shared_ptr<state::Tracker> tracker,
      const std::string& identifier, const url::URL& alpha, const url::URL& beta, const Configuration& configuration,
      const Configuration& configurationAlpha, const Configuration& configurationBeta, const std::string& name,
      const Labels& labels, bool paused, const std::string& prompter);
  static base::Result<std::shared_ptr<controller>> loadSession(logging::Logger logger,
                                                               std::shared_ptr<state::Tracker> tracker,
                                                               const std::string& identifier);
  ~controller();
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  State currentState();
  base::Error flush(const base::Context& ctx, const std::string& prompter, bool skipWait);
  base::Error resume(const base::Context& ctx, const std::string& prompter, bool lifecycleLockHeld);
  base::Error halt(const base::Context& ctx, controllerHaltMode mode, const std::string& prompter,
                   bool lifecycleLockHeld);
  base::Error reset(const base::Context& ctx, const std::string& prompter);

  // Fixed after creation: read without a lock.
  const std::string& identifier() const { return session_.identifier(); }
  const std::string& name() const { return session_.name(); }
  Labels labels() const { return Labels(session_.labels().begin(), session_.labels().end()); }

 private:
  controller(std::shared_ptr<state::Tracker> tracker) : stateLock_(std::move(tracker)) {}
  static base::Result<std::shared_ptr<controller>> build(logging::Logger logger,
                                                         std::shared_ptr<state::Tracker> tracker, Session session,
                                                         bool syncignoreEnabled, connectHandler connect,
                                                         std::string digest);
  // The caller holds lifecycleLock_ and no run loop exists.
  void startRunLoop(std::unique_ptr<endpoint::Endpoint> alpha, std::unique_ptr<endpoint::Endpoint> beta);
  // The caller holds lifecycleLock_.
  void stopRunLoop();
  State freshState();
  base::Error saveSession();

  // The run loop holds no thread while it waits: it runs on a worker of the pool until it
  // has to wait for a poll or for its end, parks as a registration there, and goes on from the
  // phase it parked in on whichever worker the registration's callback runs.
  enum class runPhase : uint8_t { Connect, Cycle, Ended };
  // What one synchronisation loop keeps from cycle to cycle.
  struct cycleState {
    core::EntryPtr ancestor;
    core::SynchronizationMode mode{};
    core::ignore::Syntax syntax{};
    core::PermissionsMode permissions{};
    bool alphaNoWatch = false, betaNoWatch = false;
    bool skipPolling = false, retriedScan = false, skippedForMissingFiles = false, trace = false;
    std::shared_ptr<Reply> pendingFlush;
  };
  struct pollState;
  // Runs the loop from runPhase_ until it parks or ends.
  void drive();
  bool connectBoth();
  base::Error beginSynchronize();
  // One cycle after its poll: {} to go on, or why the synchronisation loop ends.
  base::Error cycle();
  // Waits for either side's poll or a flush request as registrations.
  void parkForPoll();
  base::ChannelWatch::Next onPoll(const std::shared_ptr<pollState>& poll);
  // What the loop does once a synchronisation loop has ended with err.
  void endSynchronize(base::Error err);
  void cleanupRun();
  // Status changes are published; the caller holds nothing.
  void setStatus(Status status);
  base::Error stage(const base::Context& ctx, bool toAlpha, const std::vector<core::Change>& changes,
                    endpoint::Endpoint& stager, endpoint::Endpoint& supplier);

  logging::Logger logger_;
  std::string sessionPath_;
  std::string archivePath_;
  state::TrackingLock stateLock_;
  bool syncignoreEnabled_ = false;
  connectHandler connect_;
  std::string syncignoreDigest_;
  Session session_;
  Configuration mergedAlphaConfiguration_;
  Configuration mergedBetaConfiguration_;
  State state_;
  std::shared_ptr<Signal> synchronizing_;

  std::mutex lifecycleLock_;
  bool disabled_ = false;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Channel<std::shared_ptr<Reply>>> flushRequests_;
  std::shared_ptr<Signal> done_;
  // The run loop's, touched by the one step of it that runs at a time: a step holds runMu_,
  // so a registration that fires while its step is still parking waits for it.
  std::mutex runMu_;
  base::Context runCtx_;
  runPhase runPhase_ = runPhase::Ended;
  std::unique_ptr<endpoint::Endpoint> alpha_, beta_;
  int shortLived_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastBackoff_, synchronizeStart_;
  cycleState cycle_;
  base::PoolJob runStart_;
  base::ChannelWatch pollWatch_;
  base::LoopRegistration haltedWatch_;
};

}  // namespace norvak::sync::synchronization
