/*
 * Creates, loads, runs and ends one synchronization session. newSession and loadSession both go
 * through build, which only assembles a controller; startRunLoop then puts the cycle work on a
 * pool worker. A non-null cancel_ marks that a run exists, and flush, resume, halt and reset
 * decide by it under lifecycleLock_. Stopping is cancel, wait on done_, join, then clear, so a new
 * run starts with fresh channels. The listed state and the record's paused flag change under
 * stateLock_, whose plain Unlock publishes the change.
 */
#include "sync/pkg/synchronization/controller.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/panic.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/prompting/prompting.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::synchronization {
namespace {

constexpr const char* kSyncignoreLabel = "com.norvak.syncwright.features.syncignore";

// Two digits per byte, high half first: 0x3f gives index 3, then 15, so "3f". The loop variable is
// unsigned because a signed char of 0x80 or more would shift to a negative index.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A message the prompter cannot show is lost: it only tells of progress.
void Notify(const std::string& prompter, const std::string& text) { prompting::Message(prompter, text).IgnoreError(); }

// A file that is already gone counts as an error too. errno is read straight after unlink, before
// another call can change it.
base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::PathErrno("remove", path, errno);
  return {};
}

// The defaults describe a session without the feature: the plain connect handler and an empty
// digest, so callers use handler without testing enabled.
struct SyncignoreSetup {
  bool enabled = false;
  connectHandler handler = connect;
  std::string digest;
};

// Picks the connect handler from the session's labels. Only the exact value "enabled" turns the
// feature on; a missing label or another value returns the defaults and skips the syntax check. An
// error here makes newSession or loadSession fail before a controller exists.
base::Result<SyncignoreSetup> PrepareSyncignore(const google::protobuf::Map<std::string, std::string>& labels,
                                                const Configuration& configuration, Version version,
                                                const std::string& alphaRoot) {
  SyncignoreSetup s;
  auto it = labels.find(kSyncignoreLabel);
  s.enabled = it != labels.end() && it->second == "enabled";
  if (!s.enabled) return s;
  auto syntax = static_cast<core::ignore::Syntax>(configuration.ignoresyntax());
  // Default stands for whatever the session's version implies, so it has to be resolved before the
  // comparison below; otherwise a session that left the syntax unset would be refused even where
  // its version means the Norvak one.
  if (syntax == core::ignore::Syntax::Default) syntax = DefaultIgnoreSyntax(version);
  if (syntax != core::ignore::Syntax::Norvak)
    return base::Error::New(".syncignore functionality only support with Norvak-style ignore syntax");
  auto h = newSyncignoreAwareConnectHandler(alphaRoot);
  if (!h.ok()) return base::Wrap(h.error(), "unable to create .syncignore-aware connection handler");
  s.handler = std::move(h->handler);
  s.digest = std::move(h->digest);
  return s;
}

}  // namespace

std::string description(controllerHaltMode mode) {
  switch (mode) {
    case controllerHaltMode::Pause: return "Pausing";
    case controllerHaltMode::Shutdown: return "Shutting down";
    case controllerHaltMode::Terminate: return "Terminating";
  }
  // Reached only by a value outside the enum. halt calls this function before it locks or stops
  // anything, so such a value panics with the session untouched.
  base::ThrowPanic("unhandled halt mode");
}

std::string formatEntryForLogging(const core::EntryPtr& e) {
  if (!e) return "<non-existent>";
  switch (e->kind) {
    case core::EntryKind::Directory:
      // The directory itself is in the count, hence the minus one: a directory holding two files
      // counts 3 and prints "+2".
      return base::Sprintf("Directory (+%d content entries)", core::Count(e.get()) - 1);
    case core::EntryKind::File:
      return std::string(e->executable ? "Executable File" : "File") + " (Digest " + Hex(e->digest.value_or("")) + ")";
    case core::EntryKind::SymbolicLink: return "Symbolic Link (Target " + e->target + ")";
    case core::EntryKind::Untracked: return "Untracked content";
    case core::EntryKind::Problematic: return "Problematic content (" + e->problem + ")";
    default: return "<unknown>";
  }
}

// Assembles a controller without writing files, connecting or starting a run; callers do those
// steps in the order they need. Both paths are computed first, so a failure leaves nothing to undo
// here.
base::Result<std::shared_ptr<controller>> controller::build(logging::Logger logger,
                                                            std::shared_ptr<state::Tracker> tracker, Session session,
                                                            bool syncignoreEnabled, connectHandler connect,
                                                            std::string digest) {
  auto sessionPath = pathForSession(session.identifier());
  if (!sessionPath.ok()) return base::Wrap(sessionPath.error(), "unable to compute session path");
  auto archivePath = pathForArchive(session.identifier());
  if (!archivePath.ok()) return base::Wrap(archivePath.error(), "unable to compute archive path");
  std::shared_ptr<controller> c(new controller(std::move(tracker)));
  c->logger_ = std::move(logger);
  c->sessionPath_ = *sessionPath;
  c->archivePath_ = *archivePath;
  c->syncignoreEnabled_ = syncignoreEnabled;
  c->connect_ = std::move(connect);
  c->syncignoreDigest_ = std::move(digest);
  // Both merges read the session, so they must come before it is moved into session_ below.
  c->mergedAlphaConfiguration_ = MergeConfigurations(session.configuration(), session.configurationalpha());
  c->mergedBetaConfiguration_ = MergeConfigurations(session.configuration(), session.configurationbeta());
  c->session_ = std::move(session);
  c->state_ = c->freshState();
  return c;
}

// Both sides are given a value at once because newSession and resume write through alphaState and
// betaState without checking that they are set.
State controller::freshState() {
  State s;
  s.alphaState.emplace();
  s.betaState.emplace();
  return s;
}

// Connects first and writes to disk afterwards, so a session whose endpoints cannot be reached
// leaves no files behind. With paused set nothing is connected and no run starts; the record and
// an empty archive are still saved. Until startRunLoop takes the endpoints they belong to this
// function, and each failure after a connection must shut them down.
base::Result<std::shared_ptr<controller>> controller::newSession(
    const base::Context& ctx, logging::Logger logger, std::shared_ptr<state::Tracker> tracker,
    const std::string& identifier, const url::URL& alpha, const url::URL& beta, const Configuration& configuration,
    const Configuration& configurationAlpha, const Configuration& configurationBeta, const std::string& name,
    const Labels& labels, bool paused, const std::string& prompter) {
  Notify(prompter, "Creating session...");
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Session session;
  session.set_identifier(identifier);
  session.set_version(static_cast<int32_t>(Version::Version1));
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Splits one nanosecond count into the timestamp's two fields: 1500000000 becomes 1 second and
  // 500000000 nanos.
  session.mutable_creationtime()->set_seconds(nanos / 1000000000);
  session.mutable_creationtime()->set_nanos(static_cast<int32_t>(nanos % 1000000000));
  session.set_creatingversionmajor(syncwright::kVersionMajor);
  session.set_creatingversionminor(syncwright::kVersionMinor);
  session.set_creatingversionpatch(syncwright::kVersionPatch);
  *session.mutable_alpha() = alpha;
  *session.mutable_beta() = beta;
  *session.mutable_configuration() = configuration;
  *session.mutable_configurationalpha() = configurationAlpha;
  *session.mutable_configurationbeta() = configurationBeta;
  session.set_name(name);
  for (const auto& [k, v] : labels) (*session.mutable_labels())[k] = v;
  session.set_paused(paused);

  // Needs the labels copied into the record above. It reads the alpha path before anything is
  // connected.
  auto syncignore = PrepareSyncignore(session.labels(), configuration, Version::Version1, alpha.path());
  if (!syncignore.ok()) return syncignore.error();
  // The same merges as in build, made here because connecting comes before the controller exists.
  Configuration mergedAlpha = MergeConfigurations(configuration, configurationAlpha);
  Configuration mergedBeta = MergeConfigurations(configuration, configurationBeta);

  std::unique_ptr<endpoint::Endpoint> alphaEndpoint, betaEndpoint;
  // Works at any stage, since an endpoint not yet connected is null and skipped: after a beta
  // failure only alpha is shut down.
  auto shutdownConnected = [&] {
    if (alphaEndpoint) alphaEndpoint->Shutdown().IgnoreError();  // the failure that led here is reported
    if (betaEndpoint) betaEndpoint->Shutdown().IgnoreError();
  };
  if (!paused) {
    logger.Info("Connecting to alpha endpoint");
    auto a = syncignore->handler(ctx, logger.Sublogger("alpha"), alpha, prompter, identifier, Version::Version1,
                                 mergedAlpha, true);
    if (!a.ok()) {
      logger.Info("Alpha connection failure:", a.error().Message());
      return base::Wrap(a.error(), "unable to connect to alpha");
    }
    alphaEndpoint = std::move(*a);
    logger.Info("Connecting to beta endpoint");
    auto b = syncignore->handler(ctx, logger.Sublogger("beta"), beta, prompter, identifier, Version::Version1,
                                 mergedBeta, false);
    if (!b.ok()) {
      logger.Info("Beta connection failure:", b.error().Message());
      shutdownConnected();
      return base::Wrap(b.error(), "unable to connect to beta");
    }
    betaEndpoint = std::move(*b);
  }

  // Receives copies of the session and handler. The endpoints stay in the local pointers, so the
  // error paths below can still reach them.
  auto c = build(logger, std::move(tracker), session, syncignore->enabled, syncignore->handler, syncignore->digest);
  if (!c.ok()) {
    shutdownConnected();
    return c.error();
  }
  auto& ctl = **c;
  // Returning an error from here on also destroys the controller; its destructor finds no run to
  // stop.
  if (auto err = encoding::MarshalAndSaveProtobuf(ctl.sessionPath_, ctl.session_)) {
    shutdownConnected();
    return base::Wrap(err, "unable to save session");
  }
  if (auto err = core::SaveArchive(ctl.archivePath_, core::Archive{})) {
    RemoveFile(ctl.sessionPath_).IgnoreError();  // the archive's error is the one returned
    shutdownConnected();
    return base::Wrap(err, "unable to save archive");
  }
  // The state is written without stateLock_ because the controller has not been returned and its
  // run has not begun, so no other thread can reach it yet.
  if (!paused) {
    // The endpoints handed over are connected: the listing says so from the start.
    ctl.state_.alphaState->connected = true;
    ctl.state_.betaState->connected = true;
    // startRunLoop expects its caller to hold this lock, even here where nobody else can compete
    // for it.
    std::lock_guard lock(ctl.lifecycleLock_);
    ctl.startRunLoop(std::move(alphaEndpoint), std::move(betaEndpoint));
  }
  logger.Info("Session initialized");
  return c;
}

// Restores a session from its record without connecting: an unpaused one starts its run with null
// endpoints, so an unreachable endpoint does not make loading fail. The archive is not read here;
// only its path is checked.
base::Result<std::shared_ptr<controller>> controller::loadSession(logging::Logger logger,
                                                                  std::shared_ptr<state::Tracker> tracker,
                                                                  const std::string& identifier) {
  auto sessionPath = pathForSession(identifier);
  if (!sessionPath.ok()) return base::Wrap(sessionPath.error(), "unable to compute session path");
  if (auto archivePath = pathForArchive(identifier); !archivePath.ok())
    return base::Wrap(archivePath.error(), "unable to compute archive path");
  Session session;
  if (auto err = encoding::LoadAndUnmarshalProtobuf(*sessionPath, session))
    return base::Wrap(err, "unable to load session configuration");
  // A record without per-side configurations gets empty ones before EnsureValid and build look at
  // them.
  if (!session.has_configurationalpha()) session.mutable_configurationalpha();
  if (!session.has_configurationbeta()) session.mutable_configurationbeta();
  if (auto err = EnsureValid(&session)) return base::Wrap(err, "invalid session found on disk");
  auto syncignore = PrepareSyncignore(session.labels(), session.configuration(),
                                      static_cast<Version>(session.version()), session.alpha().path());
  if (!syncignore.ok()) return syncignore.error();
  // Taken now because the session is moved away in the build call below.
  bool paused = session.paused();
  auto c = build(logger, std::move(tracker), std::move(session), syncignore->enabled, syncignore->handler,
                 syncignore->digest);
  if (!c.ok()) return c.error();
  if (!paused) {
    std::lock_guard lock((*c)->lifecycleLock_);
    (*c)->startRunLoop(nullptr, nullptr);
  }
  logger.Info("Session loaded");
  return c;
}

// The run's job uses a raw this, so the run has to be over before the members go away.
controller::~controller() {
  std::lock_guard lock(lifecycleLock_);
  stopRunLoop();
}

// Sets every field of the run before the job is queued, because drive may start on another thread
// at once. A null endpoint means that side is not connected yet.
void controller::startRunLoop(std::unique_ptr<endpoint::Endpoint> alpha, std::unique_ptr<endpoint::Endpoint> beta) {
  // Derived from the background context and not from a caller's, so the run outlives the request
  // that started it and ends through cancel_.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  // One slot lets a flush request be queued while the run is busy with a cycle.
  flushRequests_ = std::make_shared<base::Channel<std::shared_ptr<Reply>>>(1);
  done_ = std::make_shared<Signal>(0);
  runCtx_ = ctx;
  alpha_ = std::move(alpha);
  beta_ = std::move(beta);
  runPhase_ = runPhase::Connect;
  shortLived_ = 0;
  lastBackoff_.reset();
  logger_.Debug("Run loop commencing");
  runStart_ = base::PoolJob("sync-session", [this] {
    std::lock_guard lock(runMu_);
    drive();
  });
}

// Does nothing when no run exists, so halting a paused session or destroying a stopped one needs
// no check. Otherwise it blocks until the run has ended. Callers hold lifecycleLock_ during that
// wait, which cannot deadlock because the run never takes that lock.
void controller::stopRunLoop() {
  if (!cancel_) return;
  cancel_();
  (void)done_->Recv();
  // The run has ended: nothing arms these again.
  runStart_.Join();
  pollWatch_.Reset();
  haltedWatch_.Reset();
  // From here on the session counts as not running. A flush still waiting keeps its own references
  // to the channels, so dropping these does not pull them away from it.
  cancel_ = nullptr;
  flushRequests_.reset();
  done_.reset();
}

// Returns a copy, so the caller can use it without a lock. The record is added at this moment,
// which makes the paused flag match the state it is listed with. Nothing changed, so the unlock
// does not notify.
State controller::currentState() {
  stateLock_.Lock();
  State copy = state_;
  copy.session = session_;
  stateLock_.UnlockWithoutNotify();
  return copy;
}

base::Error controller::saveSession() { return encoding::MarshalAndSaveProtobuf(sessionPath_, session_); }

// Works in two waits: first to hand the request to the run, then for its reply. Either wait also
// ends when the run ends, when the current synchronization loop ends or when ctx is cancelled.
// With skipWait it returns after one attempt to queue the request.
base::Error controller::flush(const base::Context& ctx, const std::string& prompter, bool skipWait) {
  Notify(prompter, "Forcing synchronization cycle for session " + identifier() + "...");
  std::unique_lock lifecycle(lifecycleLock_);
  if (disabled_) return base::Error::New("controller disabled");
  if (!cancel_) return base::Error::New("session is paused");
  logger_.Info("Forcing synchronization cycle");
  stateLock_.Lock();
  auto synchronizing = synchronizing_;
  stateLock_.UnlockWithoutNotify();
  if (!synchronizing) return base::Error::New("session is not currently able to synchronize");
  // The channels are copied so that lifecycleLock_ can be released before waiting; a flush that
  // kept it would block halt and resume for a whole cycle.
  auto flushRequests = flushRequests_;
  auto done = done_;
  lifecycle.unlock();

  // The slot lets the run leave its answer without blocking, even if this caller has been
  // cancelled and no longer listens.
  auto reply = std::make_shared<Reply>(1);
  using base::SelectCase;
  base::Error err;
  auto sendCases = [&] {
    return std::vector<SelectCase>{
        SelectCase::Send(*flushRequests, reply),
        SelectCase::Recv<Empty>(*done, [&](auto) {
          err = base::Error::New("synchronization terminated before flush request could be sent");
        }),
        SelectCase::Recv<Empty>(*synchronizing, [&](auto) {
          err = base::Error::New("synchronization failed before flush request could be sent");
        }),
    };
  };
  // If the slot is already taken nothing is queued and the result is still success: an earlier
  // request is then waiting there anyway.
  if (skipWait) {
    (void)base::TrySelect(sendCases());
    return err;
  }
  // A negative index means that ctx ended before one of the cases fired.
  if (base::Select(ctx, sendCases()) < 0) return base::Error::New("flush cancelled before request could be sent");
  if (err) return err;
  std::optional<base::Error> result;
  int fired = base::Select(
      ctx, {
               SelectCase::Recv<Empty>(*done, [&](auto) {
                 err = base::Error::New("synchronization terminated while waiting for flush response");
               }),
               SelectCase::Recv<Empty>(*synchronizing, [&](auto) {
                 err = base::Error::New("synchronization failed while waiting for flush response");
               }),
               SelectCase::Recv<base::Error>(*reply, [&](std::optional<base::Error> r) { result = r; }),
           });
  if (fired < 0) return base::Error::New("flush cancelled while waiting for response");
  if (err) return err;
  // A receive that brought no value counts as success.
  return result ? *result : base::Error();
}

// Connects in the foreground, with the caller's context and prompter, and then starts a run with
// whatever was reached. lifecycleLockHeld is for reset, which already owns the mutex; locking it
// twice in one thread would hang.
base::Error controller::resume(const base::Context& ctx, const std::string& prompter, bool lifecycleLockHeld) {
  Notify(prompter, "Resuming session " + identifier() + "...");
  std::unique_lock<std::mutex> lifecycle;
  if (!lifecycleLockHeld) lifecycle = std::unique_lock(lifecycleLock_);
  if (disabled_) return base::Error::New("controller disabled");
  logger_.Info("Resuming");
  if (cancel_) {
    stateLock_.Lock();
    Status status = state_.status;
    stateLock_.UnlockWithoutNotify();
    // Relies on the order of Status: from Watching upward the session is past connecting, and
    // there is nothing to do. Below that the run is stopped and replaced, so this call can make
    // its own connection attempt now.
    if (status >= Status::Watching) return {};
    stopRunLoop();
  }
  stateLock_.Lock();
  session_.set_paused(false);
  // A failed save is remembered, not returned at once, so the session still gets connected and
  // started.
  base::Error saveErr = saveSession();
  stateLock_.Unlock();

  stateLock_.Lock();
  state_.status = Status::ConnectingAlpha;
  // The handler is copied under the lock and called without it, because connecting can take long
  // and currentState must not wait for it. Each Unlock around the two calls publishes one step of
  // progress.
  auto connectFn = connect_;
  stateLock_.Unlock();
  auto a = connectFn(ctx, logger_.Sublogger("alpha"), session_.alpha(), prompter, identifier(),
                     static_cast<Version>(session_.version()), mergedAlphaConfiguration_, true);
  stateLock_.Lock();
  state_.alphaState->connected = a.ok();
  stateLock_.Unlock();
  stateLock_.Lock();
  state_.status = Status::ConnectingBeta;
  stateLock_.Unlock();
  auto b = connectFn(ctx, logger_.Sublogger("beta"), session_.beta(), prompter, identifier(),
                     static_cast<Version>(session_.version()), mergedBetaConfiguration_, false);
  stateLock_.Lock();
  state_.betaState->connected = b.ok();
  stateLock_.Unlock();

  base::Error alphaErr = a.ok() ? base::Error() : a.error();
  base::Error betaErr = b.ok() ? base::Error() : b.error();
  // Starts even if a side failed: its endpoint is passed as null, as in loadSession, while the
  // error still goes to the caller. With several errors only the first is returned, in the order
  // save, alpha, beta.
  startRunLoop(a.ok() ? std::move(*a) : nullptr, b.ok() ? std::move(*b) : nullptr);
  if (saveErr) return base::Wrap(saveErr, "unable to save session");
  if (alphaErr) return base::Wrap(alphaErr, "unable to connect to alpha");
  if (betaErr) return base::Wrap(betaErr, "unable to connect to beta");
  return {};
}

// Stops the run before touching the record or files, so no cycle is still using them. Pause can be
// undone by resume; Shutdown and Terminate set disabled_, after which flush, resume and halt on
// this controller return an error.
base::Error controller::halt(const base::Context&, controllerHaltMode mode, const std::string& prompter,
                             bool lifecycleLockHeld) {
  auto text = description(mode);
  Notify(prompter, text + " session " + identifier() + "...");
  std::unique_lock<std::mutex> lifecycle;
  if (!lifecycleLockHeld) lifecycle = std::unique_lock(lifecycleLock_);
  if (disabled_) return base::Error::New("controller disabled");
  logger_.Info(text);
  stopRunLoop();
  switch (mode) {
    case controllerHaltMode::Pause: {
      stateLock_.Lock();
      // Saved to disk so that loadSession leaves the session stopped after a restart. A session
      // paused already is simply saved again.
      session_.set_paused(true);
      auto err = saveSession();
      stateLock_.Unlock();
      if (err) return base::Wrap(err, "unable to save session");
      return {};
    }
    // The files and the paused flag stay as they are, so a session that was running starts again
    // when it is next loaded.
    case controllerHaltMode::Shutdown: disabled_ = true; return {};
    case controllerHaltMode::Terminate: {
      disabled_ = true;
      auto sessionErr = RemoveFile(sessionPath_);
      // Tried even if removing the session file failed, so one error does not leave both files;
      // the session file's error is returned first.
      auto archiveErr = RemoveFile(archivePath_);
      if (sessionErr) return base::Wrap(sessionErr, "unable to remove session from disk");
      if (archiveErr) return base::Wrap(archiveErr, "unable to remove archive from disk");
      return {};
    }
  }
  base::ThrowPanic("invalid halt mode specified");
}

// Replaces the archive with an empty one, which drops the ancestor that later cycles would compare
// against. A running session is paused around the write and resumed afterwards; a paused one stays
// paused. If pausing or writing fails, the function returns without resuming.
base::Error controller::reset(const base::Context& ctx, const std::string& prompter) {
  std::lock_guard lifecycle(lifecycleLock_);
  // Remembered now because halt clears cancel_.
  bool running = static_cast<bool>(cancel_);
  if (running) {
    if (auto err = halt(ctx, controllerHaltMode::Pause, prompter, true)) return base::Wrap(err, "unable to pause session");
  }
  logger_.Info("Resetting ancestor");
  if (auto err = core::SaveArchive(archivePath_, core::Archive{})) return base::Wrap(err, "unable to clear session history");
  if (running) {
    if (auto err = resume(ctx, prompter, true)) return base::Wrap(err, "unable to resume session");
  }
  return {};
}

}  // namespace norvak::sync::synchronization
