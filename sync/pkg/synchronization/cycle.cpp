// The run loop of a session and its synchronisation cycles.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/loop.h"
#include "base/panic.h"
#include "sync/pkg/synchronization/controller.h"
#include "sync/pkg/synchronization/core/permissions.h"
#include "sync/pkg/synchronization/core/transition.h"
#include "sync/pkg/synchronization/endpoint/local/staging/staging.h"

namespace norvak::sync::synchronization {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sentinels that cycle returns and endSynchronize tells apart with base::Is: a halt parks the
// session until its run ends, a changed .syncignore reconnects with a new handler.
const base::Error errSynchronizationHalted = base::Error::New("synchronization halted");
const base::Error errSyncignoreChanged = base::Error::New(".syncignore changed");

constexpr auto kConnectRetry = 1s;
// A synchronization loop that ends sooner than this raises shortLived_; one that lasts longer sets
// it back to 0.
constexpr auto kShortLived = 10s;
constexpr int kMaximumBackoffExponent = 4;
constexpr auto kRescanWait = 5s;

std::string PathForLogging(const std::string& path) { return path.empty() ? "<root>" : path; }

// Each returned path must follow the previous one among the paths asked for.
bool IsOrderedSubset(const std::vector<std::string>& asked, const std::vector<std::string>& returned) {
  // The index moves forward only. With asked {a, b, c}, returned {a, c} passes; {c, a} fails,
  // because c leaves the index at 3 and a is no longer found. A path returned twice fails unless
  // it was asked for twice.
  size_t at = 0;
  for (const auto& p : returned) {
    while (at < asked.size() && asked[at] != p) ++at;
    if (at == asked.size()) return false;
    ++at;
  }
  return true;
}

void MergeProgress(rsync::ReceiverState& into, const rsync::ReceiverState& report) { into.MergeFrom(report); }

}  // namespace

void controller::setStatus(Status status) {
  stateLock_.Lock();
  state_.status = status;
  stateLock_.Unlock();
}

// A poll of both sides under way; the watch on its channels owns it, and lets it go once it
// has left them.
struct controller::pollState {
  base::Context ctx;
  base::CancelFunc cancel;
  base::Channel<base::Error> alphaResult{1}, betaResult{1};
  // Declared after the channels and so destroyed before them: destroying an operation waits for
  // its callback, which writes into those channels by reference.
  std::unique_ptr<endpoint::PollOperation> alpha, beta;
};

// The last step of a run. Either endpoint may be null, when connecting was cut short or
// endSynchronize has already dropped both. done_ closes last, so whoever waits on it finds the
// state reset.
void controller::cleanupRun() {
  if (alpha_) alpha_->Shutdown().IgnoreError();  // the cycle reports its own outcome
  if (beta_) beta_->Shutdown().IgnoreError();
  alpha_.reset();
  beta_.reset();
  stateLock_.Lock();
  state_ = freshState();
  stateLock_.Unlock();
  logger_.Debug("Run loop terminated");
  done_->Close();
}

// Runs phases one after another until the run ends or has to wait. Waiting means returning:
// parkForPoll or parkUntilEnd leaves a registration behind, whose callback takes runMu_ and calls
// this again.
void controller::drive() {
  // A cycle may take long: it does not count against the pool's bound.
  base::LongWork longWork;
  while (true) {
    switch (runPhase_) {
      case runPhase::Ended:
        cleanupRun();
        return;
      case runPhase::Connect:
        if (!connectBoth()) {
          runPhase_ = runPhase::Ended;
          break;
        }
        if (auto err = beginSynchronize()) {
          endSynchronize(err);
        } else {
          runPhase_ = runPhase::Cycle;
        }
        break;
      case runPhase::Cycle:
        if (!cycle_.skipPolling) {
          parkForPoll();
          return;
        }
        logger_.Debug("Skipping polling");
        // Cleared before the cycle runs, since the cycle sets it again when it wants another pass
        // without a poll.
        cycle_.skipPolling = false;
        if (auto err = cycle()) endSynchronize(err);
        break;
    }
    // A phase that parked returns above; endSynchronize may have parked too.
    if (haltedWatch_) return;
  }
}

// Keeps trying until both endpoints exist, holding on to the one that connected while the other is
// retried. Returns false once the run's context ends; a side already connected is then shut down
// by cleanupRun.
bool controller::connectBoth() {
  const auto& ctx = runCtx_;
  stateLock_.Lock();
  auto connectFn = connect_;
  stateLock_.UnlockWithoutNotify();
  const auto version = static_cast<Version>(session_.version());
  while (!alpha_ || !beta_) {
    if (!alpha_) {
      setStatus(Status::ConnectingAlpha);
      auto a = connectFn(ctx, logger_.Sublogger("alpha"), session_.alpha(), "", identifier(), version,
                         mergedAlphaConfiguration_, true);
      if (a.ok()) alpha_ = std::move(*a);
      stateLock_.Lock();
      state_.alphaState->connected = alpha_ != nullptr;
      stateLock_.Unlock();
      if (ctx.IsDone()) return false;
    }
    if (!beta_) {
      setStatus(Status::ConnectingBeta);
      auto b = connectFn(ctx, logger_.Sublogger("beta"), session_.beta(), "", identifier(), version,
                         mergedBetaConfiguration_, false);
      if (b.ok()) beta_ = std::move(*b);
      stateLock_.Lock();
      state_.betaState->connected = beta_ != nullptr;
      stateLock_.Unlock();
      if (ctx.IsDone()) return false;
    }
    if ((!alpha_ || !beta_) && ctx.WaitFor(kConnectRetry)) return false;
  }
  return true;
}

// Tears down a synchronization loop and picks what follows: Connect, at once or after a wait, or
// Ended. Needs synchronizing_, synchronizeStart_ and both endpoints set, which connectBoth and the
// first lines of beginSynchronize see to.
void controller::endSynchronize(base::Error err) {
  const auto& ctx = runCtx_;
  logger_.Debug("Synchronization loop terminated with error:", err.Message());
  shortLived_ = Clock::now() - *synchronizeStart_ < kShortLived ? shortLived_ + 1 : 0;
  stateLock_.Lock();
  synchronizing_->Close();
  synchronizing_.reset();
  stateLock_.UnlockWithoutNotify();
  alpha_->Shutdown().IgnoreError();  // the cycle reports its own outcome
  beta_->Shutdown().IgnoreError();
  alpha_.reset();
  beta_.reset();
  runPhase_ = runPhase::Connect;

  // A halted session waits for its end as a registration.
  auto parkUntilEnd = [this] {
    runPhase_ = runPhase::Ended;
    haltedWatch_ = base::EventLoop::Process().WhenDone("sync-session", runCtx_, [this] {
      std::lock_guard lock(runMu_);
      drive();
    });
  };
  // Returns before the state is reset, so the halt status that cycle set stays visible while the
  // session is parked.
  if (base::Is(err, errSynchronizationHalted)) return parkUntilEnd();
  if (base::Is(err, errSyncignoreChanged)) {
    // Reconnecting with the new handler skips the backoff below. If the file cannot be loaded, the
    // session parks with the reason in lastError.
    auto h = newSyncignoreAwareConnectHandler(session_.alpha().path());
    stateLock_.Lock();
    state_ = freshState();
    if (h.ok()) {
      connect_ = std::move(h->handler);
      syncignoreDigest_ = std::move(h->digest);
    } else {
      state_.lastError = "unable to load/parse .syncignore file: " + h.error().Message();
    }
    stateLock_.Unlock();
    if (!h.ok()) parkUntilEnd();
    return;
  }
  stateLock_.Lock();
  // freshState wipes lastError, so the message has to be stored after it.
  state_ = freshState();
  state_.lastError = err.Message();
  stateLock_.Unlock();
  if (ctx.IsDone()) {
    runPhase_ = runPhase::Ended;
    return;
  }
  // Doubles with each short-lived loop in a row: shortLived_ 0 gives 1 s, 2 gives 4 s, 4 or more
  // gives 16 s. The wait applies only if the previously recorded failure was less than that delay
  // ago; with none recorded, the session reconnects at once.
  auto delay = std::chrono::seconds(1 << std::min(shortLived_, kMaximumBackoffExponent));
  auto now = Clock::now();
  if (lastBackoff_ && now - *lastBackoff_ < delay && ctx.WaitFor(delay)) {
    runPhase_ = runPhase::Ended;
    return;
  }
  lastBackoff_ = now;
}

// Brings the file contents that the changes need into one side's staging store. The stager names
// the paths it still lacks, with signatures, and the supplier sends the content through a chain of
// receivers. Nothing is put in place yet; that is left to Transition.
base::Error controller::stage(const base::Context& ctx, bool toAlpha, const std::vector<core::Change>& changes,
                              endpoint::Endpoint& stager, endpoint::Endpoint& supplier) {
  const std::string side = toAlpha ? "alpha" : "beta";
  setStatus(toAlpha ? Status::StagingAlpha : Status::StagingBeta);
  auto deps = core::TransitionDependencies(changes);
  if (deps.paths.empty()) return {};
  logger_.Debugf("Staging %d file(s) on " + side, deps.paths.size());
  auto staged = stager.Stage(deps.paths, deps.digests);
  if (!staged.ok()) return base::Wrap(staged.error(), "unable to begin staging on " + side);
  if (!IsOrderedSubset(deps.paths, staged->paths))
    return base::Error::New(side + " returned incorrect subset of staging paths");
  if (staged->paths.size() < deps.paths.size())
    logger_.Debugf(std::string(toAlpha ? "Alpha" : "Beta") + " pre-staged %d/%d files",
                   deps.paths.size() - staged->paths.size(), deps.paths.size());
  if (staged->paths.empty()) return {};
  if (staged->paths.size() != staged->signatures.size()) base::ThrowPanic("path count does not match signature count");
  // A null report removes the progress, and the next real one starts it afresh from empty.
  auto monitor = [this, toAlpha](const rsync::ReceiverState* report) -> base::Error {
    stateLock_.Lock();
    auto& endpointState = toAlpha ? *state_.alphaState : *state_.betaState;
    if (report == nullptr) {
      endpointState.stagingProgress.reset();
    } else {
      if (!endpointState.stagingProgress) endpointState.stagingProgress.emplace();
      MergeProgress(*endpointState.stagingProgress, *report);
    }
    stateLock_.Unlock();
    return {};
  };
  // Both wrappers are given plain pointers, so staged and monitoring have to outlive the Supply
  // call.
  auto monitoring = endpoint::local::staging::NewMonitoringReceiver(staged->receiver.get(), staged->paths,
                                                                     staged->signatures, monitor);
  if (!monitoring.ok()) return base::Wrap(monitoring.error(), "unable to stage files on " + side);
  // Supply takes no context; ctx reaches the transfer through this wrapper.
  auto preemptable = endpoint::local::staging::NewPreemptableReceiver(ctx, monitoring->get());
  if (auto err = supplier.Supply(staged->paths, staged->signatures, *preemptable))
    return base::Wrap(err, "unable to stage files on " + side);
  return {};
}

// Sets up one synchronization loop: the last saved ancestor and the settings resolved from the
// session. synchronizing_ and synchronizeStart_ come before anything that can fail, because
// endSynchronize uses both without a check.
base::Error controller::beginSynchronize() {
  stateLock_.Lock();
  synchronizing_ = std::make_shared<Signal>(0);
  stateLock_.UnlockWithoutNotify();
  logger_.Debug("Entering synchronization loop");
  synchronizeStart_ = Clock::now();
  stateLock_.Lock();
  if (!state_.lastError.empty()) {
    state_.lastError.clear();
    stateLock_.Unlock();
  } else {
    stateLock_.UnlockWithoutNotify();
  }

  auto archive = core::LoadArchive(archivePath_);
  if (!archive.ok()) return base::Wrap(archive.error(), "unable to load archive");
  if (auto err = core::EnsureValid(&*archive, true)) return base::Wrap(err, "invalid archive found on disk");
  // Starts from scratch, so a pending flush or a retry mark of the previous loop does not carry
  // over.
  cycle_ = cycleState{};
  cycle_.ancestor = archive->content;

  const auto version = static_cast<Version>(session_.version());
  const auto& global = session_.configuration();
  auto& mode = cycle_.mode;
  mode = static_cast<core::SynchronizationMode>(global.synchronizationmode());
  if (mode == core::SynchronizationMode::Default) mode = DefaultSynchronizationMode(version);
  auto& syntax = cycle_.syntax;
  syntax = static_cast<core::ignore::Syntax>(global.ignoresyntax());
  if (syntax == core::ignore::Syntax::Default) syntax = DefaultIgnoreSyntax(version);
  auto& permissions = cycle_.permissions;
  permissions = static_cast<core::PermissionsMode>(global.permissionsmode());
  if (permissions == core::PermissionsMode::Default) permissions = DefaultPermissionsMode(version);
  auto watchMode = [&](const Configuration& c) {
    auto m = static_cast<WatchMode>(c.watchmode());
    return m == WatchMode::Default ? DefaultWatchMode(version) : m;
  };
  cycle_.alphaNoWatch = watchMode(mergedAlphaConfiguration_) == WatchMode::NoWatch;
  cycle_.betaNoWatch = watchMode(mergedBetaConfiguration_) == WatchMode::NoWatch;
  // The first cycle runs without waiting for a change, unless neither side watches; then even that
  // one waits for a flush request.
  cycle_.skipPolling = !(cycle_.alphaNoWatch && cycle_.betaNoWatch);
  cycle_.trace = logger_.GetLevel() >= logging::LevelTrace;
  return {};
}

void controller::parkForPoll() {
  setStatus(Status::Watching);
  auto poll = std::make_shared<pollState>();
  // Not derived from the run's context: onPoll cancels it on each path that stops waiting, the end
  // of the run included.
  auto [pollCtx, pollCancel] = base::WithCancel(base::Context::Background());
  poll->ctx = pollCtx;
  poll->cancel = pollCancel;
  // A side that does not watch still polls, so that a broken connection is noticed, but
  // its quiet return never starts a cycle.
  auto reportTo = [](bool noWatch, base::Channel<base::Error>& out) {
    return [noWatch, &out](base::Error err) {
      if (err || !noWatch) (void)out.TrySend(err);
    };
  };
  poll->alpha = alpha_->PollOnLoop(pollCtx, reportTo(cycle_.alphaNoWatch, poll->alphaResult));
  poll->beta = beta_->PollOnLoop(pollCtx, reportTo(cycle_.betaNoWatch, poll->betaResult));
  // Replaces the watch whose callback may be running this: that one just never runs again.
  pollWatch_ = base::ChannelWatch("sync-session", runCtx_, {flushRequests_.get(), &poll->alphaResult, &poll->betaResult},
                                  [this, poll] { return onPoll(poll); });
}

// Takes the first thing that is ready, in the order flush, beta, alpha, end of the run, and stops
// the poll. The cycle and everything up to the next wait then run on this thread, under runMu_.
base::ChannelWatch::Next controller::onPoll(const std::shared_ptr<pollState>& poll) {
  std::lock_guard lock(runMu_);
  enum { None, Cancelled, Flush, Beta, Alpha } trigger = None;
  base::Error alphaErr, betaErr;
  std::shared_ptr<Reply> request;
  if (auto r = flushRequests_->TryRecv()) {
    trigger = Flush;
    request = *r;
  } else if (auto b = poll->betaResult.TryRecv()) {
    trigger = Beta;
    betaErr = *b;
  } else if (auto a = poll->alphaResult.TryRecv()) {
    trigger = Alpha;
    alphaErr = *a;
  } else if (runCtx_.IsDone()) {
    trigger = Cancelled;
  } else {
    return base::ChannelWatch::kWait;
  }
  // Has to come before the operations are dropped: their destructors wait for the callbacks, which
  // might otherwise not run until a change turns up.
  poll->cancel();
  // Once both have reported (or returned quietly), what is left in their channels is all.
  poll->alpha.reset();
  poll->beta.reset();
  // The side that did not wake this may still have failed, and its error must not be lost. An
  // empty channel reads as no error.
  if (trigger != Alpha) alphaErr = poll->alphaResult.TryRecv().value_or(base::Error());
  if (trigger != Beta) betaErr = poll->betaResult.TryRecv().value_or(base::Error());
  base::Error err;
  if (trigger == Cancelled) {
    err = base::Error::New("cancelled during polling");
  } else {
    if (trigger == Flush) {
      // cycle answers with TrySend, which needs room in the channel in case the requester is not
      // receiving at that moment.
      if (!request || request->Cap() == 0) base::ThrowPanic("unbuffered flush request");
      // Stays set until a cycle completes, so a flush survives scan retries and each of them scans
      // in full.
      cycle_.pendingFlush = request;
      logger_.Debug("Triggered by flush request");
    } else {
      logger_.Debug(trigger == Beta ? "Triggered by beta endpoint" : "Triggered by alpha endpoint");
    }
    if (alphaErr)
      err = base::Wrap(alphaErr, "alpha polling error");
    else if (betaErr)
      err = base::Wrap(betaErr, "beta polling error");
    else
      err = cycle();
  }
  if (err) endSynchronize(err);
  if (!haltedWatch_) drive();
  return base::ChannelWatch::kEnd;
}

// One pass: scan both sides, reconcile them with the ancestor, stage missing content, apply the
// changes, save the new ancestor. An error returned here ends the synchronization loop; an empty
// one means go on, whether the pass finished or just asked for a retry through skipPolling.
base::Error controller::cycle() {
  const auto& ctx = runCtx_;
  endpoint::Endpoint& alpha = *alpha_;
  endpoint::Endpoint& beta = *beta_;
  auto& ancestor = cycle_.ancestor;
  const auto mode = cycle_.mode;
  const auto syntax = cycle_.syntax;
  const auto permissions = cycle_.permissions;
  auto& skipPolling = cycle_.skipPolling;
  auto& retriedScan = cycle_.retriedScan;
  auto& skippedForMissingFiles = cycle_.skippedForMissingFiles;
  auto& pendingFlush = cycle_.pendingFlush;
  const bool trace = cycle_.trace;
  // Checked before the scan, so that a pass does not start with ignore rules that no longer match
  // the file.
  if (syncignoreEnabled_) {
    stateLock_.Lock();
    auto digest = syncignoreDigest_;
    stateLock_.UnlockWithoutNotify();
    auto changed = syncignoreChanged(session_.alpha().path(), digest);
    if (!changed.ok()) return base::Wrap(changed.error(), "unable to check for .syncignore changes");
    if (*changed) return errSyncignoreChanged;
  }

  logger_.Debug("Scanning endpoints");
  setStatus(Status::Scanning);
  endpoint::ScanResult alphaScan, betaScan;
  {
    // Beta's scan runs here while alpha's runs on a worker of the pool.
    const bool full = pendingFlush != nullptr;
    // A pending flush asks for a full scan instead of an accelerated one. The block must not be
    // left before this job ends, because alphaScan is read right after it.
    base::PoolJob a("sync-scan-alpha", [&] { alphaScan = alpha.Scan(ctx, ancestor, full); });
    betaScan = beta.Scan(ctx, ancestor, full);
  }
  if (ctx.IsDone()) return base::Error::New("cancelled during scanning");
  bool tryAgain = false;
  // An error that cannot be retried ends the loop at once. One that can is published and the other
  // side still looked at, so a final error on beta wins over a retryable one on alpha.
  for (auto [scan, side] : {std::pair{&alphaScan, "alpha"}, std::pair{&betaScan, "beta"}}) {
    if (!scan->error) continue;
    auto err = base::Wrap(scan->error, std::string(side) + " scan error");
    if (!scan->tryAgain) return err;
    stateLock_.Lock();
    state_.lastError = err.Message();
    stateLock_.Unlock();
    tryAgain = true;
  }
  if (tryAgain) {
    // The first failed scan is repeated at once, later ones after 5 s each, until a pass completes
    // and clears retriedScan.
    if (retriedScan) {
      setStatus(Status::WaitingForRescan);
      if (ctx.WaitFor(kRescanWait)) return base::Error::New("cancelled during rescan wait");
    }
    skipPolling = true;
    retriedScan = true;
    return {};
  }

  core::EntryPtr alphaContent = alphaScan.snapshot.content;
  core::EntryPtr betaContent = betaScan.snapshot.content;
  if (trace)
    logger_.Tracef("Ancestor contains %d entries, alpha contains %d entries, beta contains %d entries",
                   core::Count(ancestor.get()), core::Count(alphaContent.get()), core::Count(betaContent.get()));
  uint64_t alphaDirectories = alphaScan.snapshot.directories;
  uint64_t betaDirectories = betaScan.snapshot.directories;
  if (syntax == core::ignore::Syntax::Norvak) {
    auto reified = core::ReifyPhantomDirectories(ancestor, alphaContent, betaContent);
    alphaContent = reified.alpha;
    betaContent = reified.beta;
    alphaDirectories = reified.alphaDirectories;
    betaDirectories = reified.betaDirectories;
  }

  stateLock_.Lock();
  // Clears what an earlier retry left, and publishes the figures under the same hold of the lock
  // as the next status.
  state_.lastError.clear();
  for (auto [es, snap, content, dirs] :
       {std::tuple{&*state_.alphaState, &alphaScan.snapshot, &alphaContent, alphaDirectories},
        std::tuple{&*state_.betaState, &betaScan.snapshot, &betaContent, betaDirectories}}) {
    es->scanned = true;
    es->directories = dirs;
    es->files = snap->files;
    es->symbolicLinks = snap->symbolicLinks;
    es->totalFileSize = snap->totalFileSize;
    es->scanProblems = core::Problems(*content);
  }
  state_.status = Status::Reconciling;
  stateLock_.Unlock();

  // A side that does not preserve executability takes it from the side that does, so the lack is
  // not mistaken for a change. If both or neither preserve it, nothing is altered.
  if (permissions == core::PermissionsMode::Portable) {
    if (alphaScan.snapshot.preservesExecutability && betaContent && !betaScan.snapshot.preservesExecutability) {
      logger_.Debug("Propagating alpha executability to beta");
      betaContent = core::PropagateExecutability(ancestor, alphaContent, betaContent);
    } else if (betaScan.snapshot.preservesExecutability && alphaContent &&
               !alphaScan.snapshot.preservesExecutability) {
      logger_.Debug("Propagating beta executability to alpha");
      alphaContent = core::PropagateExecutability(ancestor, betaContent, alphaContent);
    }
  }

  auto isDirectory = [](const core::EntryPtr& e) { return e && e->kind == core::EntryKind::Directory; };
  auto entries = [](const core::EntryPtr& e) { return e->contents ? e->contents->size() : 0; };
  // Halts when exactly one root has become empty and the ancestor held at least two entries.
  // Ancestor 3, alpha 0, beta 3 halts; with both sides at 0, or an ancestor of 1, the pass goes
  // on.
  if (isDirectory(ancestor) && isDirectory(alphaContent) && isDirectory(betaContent) && entries(ancestor) >= 2 &&
      ((entries(alphaContent) == 0) != (entries(betaContent) == 0))) {
    setStatus(Status::HaltedOnRootEmptied);
    return errSynchronizationHalted;
  }

  logger_.Debug("Performing reconciliation");
  auto r = core::Reconcile(ancestor, alphaContent, betaContent, mode);
  if (trace) {
    for (const auto& c : r.ancestorChanges)
      logger_.Tracef("Ancestor change at \"%s\" to %s", PathForLogging(c.path), formatEntryForLogging(c.new_));
    for (const auto& c : r.alphaChanges)
      logger_.Tracef("Alpha transition at \"%s\" from %s to %s", PathForLogging(c.path),
                     formatEntryForLogging(c.old), formatEntryForLogging(c.new_));
    for (const auto& c : r.betaChanges)
      logger_.Tracef("Beta transition at \"%s\" from %s to %s", PathForLogging(c.path),
                     formatEntryForLogging(c.old), formatEntryForLogging(c.new_));
    for (const auto& c : r.conflicts) logger_.Tracef("Conflict rooted at \"%s\"", PathForLogging(c.root));
  }

  stateLock_.Lock();
  state_.conflicts = r.conflicts;
  stateLock_.Unlock();
  auto any = [](const std::vector<core::Change>& changes, bool (core::Change::*test)() const) {
    return std::any_of(changes.begin(), changes.end(), [&](const core::Change& c) { return (c.*test)(); });
  };
  // The root checks come before staging, so a halt applies none of the changes on either side.
  if (any(r.alphaChanges, &core::Change::IsRootDeletion) || any(r.betaChanges, &core::Change::IsRootDeletion)) {
    setStatus(Status::HaltedOnRootDeletion);
    return errSynchronizationHalted;
  }
  if (any(r.alphaChanges, &core::Change::IsRootTypeChange) || any(r.betaChanges, &core::Change::IsRootTypeChange)) {
    setStatus(Status::HaltedOnRootTypeChange);
    return errSynchronizationHalted;
  }

  if (auto err = stage(ctx, true, r.alphaChanges, alpha, beta)) return err;
  if (auto err = stage(ctx, false, r.betaChanges, beta, alpha)) return err;

  setStatus(Status::Transitioning);
  // Starts as an empty success, so a side without changes passes the checks below.
  base::Result<endpoint::TransitionResult> alphaTransition = endpoint::TransitionResult{};
  base::Result<endpoint::TransitionResult> betaTransition = endpoint::TransitionResult{};
  {
    // Beta's transition runs here while alpha's runs on a worker of the pool.
    base::PoolJob a;
    if (!r.alphaChanges.empty()) {
      logger_.Debug("Transitioning alpha");
      a = base::PoolJob("sync-transition-alpha", [&] { alphaTransition = alpha.Transition(ctx, r.alphaChanges); });
    }
    if (!r.betaChanges.empty()) {
      logger_.Debug("Transitioning beta");
      betaTransition = beta.Transition(ctx, r.betaChanges);
    }
  }
  stateLock_.Lock();
  state_.status = Status::Saving;
  state_.alphaState->transitionProblems = alphaTransition.ok() ? alphaTransition->problems : std::vector<core::Problem>{};
  state_.betaState->transitionProblems = betaTransition.ok() ? betaTransition->problems : std::vector<core::Problem>{};
  stateLock_.Unlock();

  std::vector<core::Change> ancestorChanges = std::move(r.ancestorChanges);
  // Records what each transition reports as being there now, not what was asked for. If a change
  // could not be made and its old entry is reported, that entry goes into the ancestor. A side
  // that failed as a whole adds nothing.
  auto addResults = [&](const base::Result<endpoint::TransitionResult>& t, const std::vector<core::Change>& changes) {
    if (!t.ok()) return;
    for (size_t i = 0; i < changes.size() && i < t->results.size(); ++i)
      ancestorChanges.push_back(core::Change{changes[i].path, nullptr, t->results[i]});
  };
  addResults(alphaTransition, r.alphaChanges);
  addResults(betaTransition, r.betaChanges);
  // Comes before the transition errors are returned: one side may have failed while the other
  // applied its changes, and those have to reach the archive.
  if (!ancestorChanges.empty()) {
    auto next = core::Apply(ancestor, ancestorChanges);
    if (!next.ok()) return base::Wrap(next.error(), "unable to propagate changes to ancestor");
    if (auto err = core::EnsureValid(next->get(), true)) return base::Wrap(err, "new ancestor is invalid");
    logger_.Debug("Saving ancestor");
    // Saved before it replaces the one in memory, so memory does not run ahead of the disk when
    // the write fails.
    if (auto err = core::SaveArchive(archivePath_, core::Archive{*next})) return base::Wrap(err, "unable to save ancestor");
    ancestor = *next;
  }
  if (!alphaTransition.ok()) return base::Wrap(alphaTransition.error(), "unable to apply changes to alpha");
  if (!betaTransition.ok()) return base::Wrap(betaTransition.error(), "unable to apply changes to beta");

  bool missing = alphaTransition->stagerMissingFiles || betaTransition->stagerMissingFiles;
  // A first pass with missing files runs again at once. If the second misses some too, the flag is
  // already set, so it is cleared and the session polls first. This keeps a lasting lack from
  // spinning the loop.
  if (missing && !skippedForMissingFiles) {
    logger_.Debug("Endpoint(s) missing files after transition, skipping polling");
    skipPolling = true;
    skippedForMissingFiles = true;
  } else {
    skippedForMissingFiles = false;
  }
  stateLock_.Lock();
  state_.successfulCycles++;
  stateLock_.Unlock();
  if (pendingFlush) {
    (void)pendingFlush->TrySend(base::Error());
    pendingFlush.reset();
  }
  retriedScan = false;
  return {};
}

}  // namespace norvak::sync::synchronization
