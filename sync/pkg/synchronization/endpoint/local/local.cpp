/*
 * Serves one side of a session from a folder on this machine: scans it, stages incoming files,
 * applies changes and notices later ones. NewEndpoint resolves the settings, then starts a cache
 * saver and, by watch mode, a polling task or a recursive watch driven by the event loop. The
 * watchers signal pollSignal, which Poll and PollOnLoop wait on. A Scan has to precede each Stage
 * that has paths and each Transition. scanLock, a channel holding one token, guards the snapshot
 * and acceleration state that calls and workers share. Shutdown stops the workers before the
 * members they use are destroyed.
 */
#include "sync/pkg/synchronization/endpoint/local/local.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/loop.h"
#include "base/task.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/filesystem/watching/watching.h"
#include "sync/pkg/state/coalescer.h"
#include "sync/pkg/synchronization/core/scan.h"
#include "sync/pkg/synchronization/core/transition.h"
#include "sync/pkg/synchronization/endpoint/local/staging/staging.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::endpoint::local {
namespace {

using synchronization::Configuration;
using synchronization::Version;

enum class reifiedWatchMode : uint8_t { None = 0, Poll = 1, Recursive = 2 };

std::string Side(bool alpha) { return alpha ? "alpha" : "beta"; }

// Starts with the temporary prefix, so IsTemporaryName holds for the staging folders made beside
// or inside a root.
const std::string kStagingPrefix = std::string(filesystem::TemporaryNamePrefix) + "staging-";

bool IsTemporaryName(std::string_view name) { return name.starts_with(filesystem::TemporaryNamePrefix); }
std::string_view LastComponent(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The staging store seen by the core's transition.
class StagerProvider final : public core::Provider {
 public:
  explicit StagerProvider(staging::Stager* s) : s_(s) {}
  base::Result<std::string> Provide(const std::string& path, std::string_view digest) override {
    return s_->Provide(path, digest);
  }

 private:
  staging::Stager* s_;
};

class endpoint final : public Endpoint {
 public:
  logging::Logger logger;
  std::string root;
  bool readOnly = false;
  uint64_t maximumEntryCount = 0;
  reifiedWatchMode watchMode = reifiedWatchMode::None;
  bool accelerationAllowed = false;
  filesystem::behavior::ProbeMode probeMode{};
  core::SymbolicLinkMode symbolicLinkMode{};
  core::PermissionsMode permissionsMode{};
  filesystem::Mode defaultFileMode = 0;
  filesystem::Mode defaultDirectoryMode = 0;
  std::optional<filesystem::OwnershipSpecification> defaultOwnership;
  base::CancelFunc workerCancel;
  base::Context workerContext;
  // One slot, so scans that ask while a request is waiting merge into it.
  base::Channel<state::Signal> saveCacheSignal{1};
  base::ChannelWatch saveCacheWorker;
  base::Task watchWorker;
  std::unique_ptr<state::Coalescer> pollSignal;
  base::Channel<state::Signal> recursiveWatchRetryEstablish{0};
  // A lock built from a channel, so that waiting for it can be given up when a context ends. A
  // token in the channel means free; NewEndpoint puts the first one in, and taking it out locks.
  // It is not recursive: a holder that locks again blocks for good.
  base::Channel<state::Signal> scanLock{1};
  bool accelerate = false;
  // Present, though maybe empty, whenever accelerate is set in recursive mode; Scan dereferences
  // it on that condition alone. It collects the paths an accelerated scan must look at again.
  std::optional<std::set<std::string>> recheckPaths;
  core::Snapshot snapshot;
  std::unique_ptr<stream::Hash> hasher;
  std::shared_ptr<const core::Cache> cache;
  // What transitions put in place since the last scan, which its digests need not be read for.
  core::Cache placed;
  std::unique_ptr<core::ignore::Ignorer> ignorer;
  std::shared_ptr<const core::ignore::IgnoreCache> ignoreCache;
  // Set by saveCache and never cleared; from then on Scan fails with it.
  base::Error cacheWriteError;
  uint64_t lastScanEntryCount = 0;
  bool scannedSinceLastStageCall = false, scannedSinceLastTransitionCall = false;
  // The cache of the scan the session last saw. Background scans may have replaced cache since,
  // but Transition is handed the one its changes were computed from.
  std::shared_ptr<const core::Cache> lastReturnedScanCache;
  bool lastReturnedScanSnapshotDecomposesUnicode = false;
  std::unique_ptr<staging::Stager> stager;
  bool shutDown = false;
  // What scans replaced, freed on a worker of the pool: a tree and caches of tens of thousands
  // of entries take tens of milliseconds to free, and no cycle needs to wait for that.
  std::vector<std::shared_ptr<const void>> retired;
  base::PoolJob releaser;

  void releaseRetired() {
    if (retired.empty()) return;
    releaser = base::PoolJob("endpoint-release", [r = std::move(retired)]() mutable { r.clear(); });
    retired.clear();
  }

  ~endpoint() override { Shutdown().IgnoreError(); }  // a destructor has nobody to tell

  // False if ctx ended before the token came. With a background context it just waits, so those
  // callers ignore the result.
  bool lockScanLock(const base::Context& ctx) { return scanLock.Recv(ctx).has_value(); }
  void unlockScanLock() { (void)scanLock.TrySend(state::Signal{}); }

  // Runs a core scan and takes over its results; the caller holds scanLock. With baseline and
  // recheck both given, the scan is limited to those paths, otherwise it is a full one. On an
  // error the old snapshot, caches and placed entries stay as they were.
  base::Error scan(const base::Context& ctx, const core::Snapshot* baseline, const std::set<std::string>* recheck) {
    core::ScanOptions options;
    std::vector<std::string> paths;
    if (baseline && recheck) {
      paths.assign(recheck->begin(), recheck->end());
      options.baseline = baseline;
      options.recheckPaths = &paths;
    }
    options.cache = cache;
    if (!placed.entries().empty()) options.placed = &placed;
    options.ignoreCache = ignoreCache;
    options.probeMode = probeMode;
    options.symbolicLinkMode = symbolicLinkMode;
    options.permissionsMode = permissionsMode;
    auto result = core::Scan(ctx, root, *hasher, *ignorer, options);
    if (!result.ok()) return result.error();
    // Moved to retired instead of being dropped by the assignments below, which could free large
    // trees while the lock is held.
    retired.push_back(std::move(snapshot.content));
    retired.push_back(std::move(cache));
    retired.push_back(std::move(ignoreCache));
    snapshot = std::move(result->snapshot);
    cache = std::move(result->cache);
    ignoreCache = std::move(result->ignoreCache);
    placed.Clear();  // the new cache holds what was still true of it
    lastScanEntryCount = core::Count(snapshot.content.get());
    (void)saveCacheSignal.TrySend(state::Signal{});
    return {};
  }

  // Returns on a signal or the end of ctx, with no error either way; the caller learns of trouble
  // from its next Scan.
  base::Error Poll(const base::Context& ctx) override {
    (void)pollSignal->Signals().Recv(ctx);
    return {};
  }

  std::unique_ptr<PollOperation> PollOnLoop(const base::Context& ctx, std::function<void(base::Error)> fn) override {
    struct watched final : PollOperation {
      base::ChannelWatch watch;
      ~watched() override { watch.Join(); }
    };
    auto op = std::make_unique<watched>();
    auto& signals = pollSignal->Signals();
    op->watch = base::ChannelWatch("endpoint-poll", ctx, {&signals}, [&signals, ctx, fn = std::move(fn)] {
      bool closed = false;
      // TryRecv takes the signal, so one strobe ends one poll. A wake-up with no signal, no closed
      // channel and no ended context goes back to waiting.
      if (!signals.TryRecv(&closed) && !closed && !ctx.IsDone()) return base::ChannelWatch::kWait;
      fn({});
      return base::ChannelWatch::kEnd;
    });
    return op;
  }

  // Picks one of three ways. Without acceleration, or when full is asked for, it reads the whole
  // folder; in recursive mode it rechecks the paths gathered since the last scan; in poll mode it
  // returns the snapshot already held. The ancestor is not used.
  ScanResult Scan(const base::Context& ctx, const core::EntryPtr&, bool full) override {
    if (!lockScanLock(ctx)) return {{}, base::Wrap(base::ErrCanceled, "scan cancelled"), false};
    struct Unlock {
      endpoint* e;
      ~Unlock() { e->unlockScanLock(); }
    } unlock{this};
    if (cacheWriteError) return {{}, base::Wrap(cacheWriteError, "unable to save cache to disk"), false};
    if (!accelerate || full) {
      logger.Debug("Performing full scan");
      if (auto err = scan(ctx, nullptr, nullptr)) return {{}, err, true};
    } else if (watchMode == reifiedWatchMode::Recursive) {
      logger.Debug("Performing accelerated scan with", recheckPaths->size(), "recheck paths");
      core::Snapshot baseline = snapshot;
      if (auto err = scan(ctx, &baseline, &*recheckPaths)) return {{}, err, !base::Is(err, core::ErrScanCancelled)};
      // Emptied only after a successful scan, so a failed one leaves the paths to be rechecked
      // next time.
      recheckPaths.emplace();
    } else {
      logger.Debug("Performing accelerated scan with existing snapshot");
    }
    // Checked for a reused snapshot too. The error is retryable, because the count can fall again
    // when entries are removed.
    if (lastScanEntryCount > maximumEntryCount) {
      logger.Debugf("Scan count (%d) exceeded maximum allowed entry count (%d)", lastScanEntryCount, maximumEntryCount);
      return {{}, base::Error::New("exceeded allowed entry count"), true};
    }
    // Permits one Stage and one Transition on the basis of this result.
    scannedSinceLastStageCall = scannedSinceLastTransitionCall = true;
    retired.push_back(std::exchange(lastReturnedScanCache, cache));
    releaseRetired();
    lastReturnedScanSnapshotDecomposesUnicode = snapshot.decomposesUnicode;
    return {snapshot, {}, false};
  }

  // Fills a staging slot from a file already in the root that has the wanted content, such as x
  // when x was renamed to y on the other side; that saves the transfer. On a failure it returns
  // false, and Stage then lists the file among those to be sent.
  bool stageFromRoot(const std::string& path, const std::string& digest, const core::ReverseLookupMap& map,
                     filesystem::Opener& opener) {
    auto [source, found] = map.Lookup(digest);
    if (!found) return false;
    auto file = opener.OpenFile(source);
    if (!file.ok()) return false;
    auto sink = stager->Sink(path);
    if (!sink.ok()) {
      file->file->Close().IgnoreError();  // only read: its close changes nothing
      return false;
    }
    bool copied = true;
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto r = file->file->Read(buf.data(), buf.size());
      if (r.n > 0 && stream::WriteAll(**sink, buf.data(), r.n).err) {
        copied = false;
        break;
      }
      if (r.err) {
        copied = base::Is(r.err, base::ErrEOF);
        break;
      }
    }
    bool closed = !(*sink)->Close();
    file->file->Close().IgnoreError();  // only read: its close changes nothing
    if (!copied || !closed) return false;
    // The source may have changed since the scan that recorded its digest, so the staged copy is
    // checked against the digest.
    auto contains = stager->Contains(path, digest);
    return contains.ok() && *contains;
  }

  // Reduces the request to the files that have to travel. Content already staged or found
  // elsewhere in the root drops out; for the rest it returns signatures and a receiver. The
  // remaining paths keep the order of the request, which the session's stage method insists on.
  base::Result<StageResult> Stage(const std::vector<std::string>& paths, const std::vector<std::string>& digests) override {
    if (readOnly) return base::Error::New("endpoint is in read-only mode");
    if (paths.size() != digests.size()) return base::Error::New("path count does not match digest count");
    // An empty request does not use up the scan.
    if (paths.empty()) return StageResult{};
    (void)lockScanLock(base::Context::Background());
    std::optional<core::ReverseLookupMap> map;
    {
      // Held just for the flag, the count and the lookup map. The copying and signing below run
      // without it, so watch workers can scan meanwhile.
      struct Unlock {
        endpoint* e;
        ~Unlock() { e->unlockScanLock(); }
      } unlock{this};
      if (!scannedSinceLastStageCall) return base::Error::New("multiple staging operations performed without scan");
      scannedSinceLastStageCall = false;
      if (paths.size() > maximumEntryCount - lastScanEntryCount)
        return base::Error::New("staging would exceeded allowed entry count");
      auto generated = core::GenerateReverseLookupMap(*cache);
      if (!generated.ok()) return base::Wrap(generated.error(), "unable to generate reverse lookup map");
      map.emplace(std::move(*generated));
    }
    if (auto err = stager->Initialize()) return base::Wrap(err, "unable to initialize stager");
    filesystem::Opener opener(root);
    std::vector<std::string> filtered;
    for (size_t i = 0; i < paths.size(); ++i) {
      auto contains = stager->Contains(paths[i], digests[i]);
      if (!contains.ok()) {
        opener.Close().IgnoreError();  // it only read; the query's error is reported
        return base::Wrap(contains.error(), "unable to query file staging status");
      }
      if (!*contains && !stageFromRoot(paths[i], digests[i], *map, opener)) filtered.push_back(paths[i]);
    }
    if (filtered.empty()) {
      opener.Close().IgnoreError();  // it only read
      return StageResult{};
    }
    rsync::Engine engine;
    std::vector<rsync::Signature> signatures;
    for (auto& path : filtered) {
      rsync::Signature signature;
      // A signature of the file now at the path lets the supplier send just the differences. If
      // that file is missing or unreadable the signature stays empty, but it is still pushed so
      // that both lists match by index.
      if (map->Length() > 0) {
        if (auto file = opener.OpenFile(path); file.ok()) {
          if (auto s = engine.Signature(*file->file, 0); s.ok()) signature = std::move(*s);
          file->file->Close().IgnoreError();  // only read: its close changes nothing
        }
      }
      signatures.push_back(std::move(signature));
    }
    opener.Close().IgnoreError();  // it only read
    auto receiver = rsync::NewReceiver(root, filtered, signatures, stager.get());
    if (!receiver.ok()) return base::Wrap(receiver.error(), "unable to create rsync receiver");
    return StageResult{std::move(filtered), std::move(signatures), std::move(*receiver)};
  }

  base::Error Supply(const std::vector<std::string>& paths, const std::vector<rsync::Signature>& signatures,
                     rsync::Receiver& receiver) override {
    return rsync::Transmit(root, paths, signatures, receiver);
  }

  // Applies the changes and returns for each what is in place afterwards. The lock is held for the
  // checks and again for the bookkeeping, but not while the disk is changed.
  base::Result<TransitionResult> Transition(const base::Context& ctx, const std::vector<core::Change>& changes) override {
    if (readOnly) return base::Error::New("endpoint is in read-only mode");
    (void)lockScanLock(base::Context::Background());
    // The lock is given up midway, and held keeps track of that. Leaving while it is free must not
    // unlock: that could release it under a worker that has taken it in the meantime.
    struct Unlock {
      endpoint* e;
      bool held = true;
      ~Unlock() {
        if (held) e->unlockScanLock();
      }
    } unlock{this};
    if (!scannedSinceLastTransitionCall) return base::Error::New("multiple transition operations performed without scan");
    scannedSinceLastTransitionCall = false;
    if (maximumEntryCount != 0) {
      // Works out the size after the changes. With a limit of 100 and 90 entries scanned,
      // replacing 5 entries by 20 gives 105 and is refused. The test for too few entries keeps the
      // unsigned count from wrapping.
      uint64_t count = lastScanEntryCount;
      for (auto& c : changes) {
        uint64_t removed = core::Count(c.old.get());
        if (count < removed) return base::Error::New("transition requires removing more entries than exist");
        count = count - removed + core::Count(c.new_.get());
      }
      if (count > maximumEntryCount) {
        TransitionResult r;
        // Refused without an error: one old entry per change says that nothing was applied, and
        // the problem is reported against the root path.
        for (auto& c : changes) r.results.push_back(c.old);
        r.problems.push_back({"", "transitioning would exceeded allowed entry count"});
        return r;
      }
    }
    unlockScanLock();
    unlock.held = false;
    core::TransitionOptions options;
    options.symbolicLinkMode = symbolicLinkMode;
    options.defaultFileMode = defaultFileMode;
    options.defaultDirectoryMode = defaultDirectoryMode;
    options.defaultOwnership = defaultOwnership;
    options.recomposeUnicode = lastReturnedScanSnapshotDecomposesUnicode;
    StagerProvider provider(stager.get());
    auto result = core::Transition(ctx, root, changes, *lastReturnedScanCache, options, provider);
    (void)lockScanLock(base::Context::Background());
    unlock.held = true;
    for (auto& [path, entry] : *result.placed.mutable_entries()) (*placed.mutable_entries())[path] = std::move(entry);
    bool changed = false;
    for (size_t i = 0; i < changes.size() && !changed; ++i)
      changed = !core::Equal(result.results[i].get(), changes[i].old.get(), true);
    if (changed) {
      if (watchMode == reifiedWatchMode::Recursive) (void)recursiveWatchRetryEstablish.TrySend(state::Signal{});
      // The snapshot no longer matches the disk. Poll mode turns acceleration off until the worker
      // has scanned again; recursive mode adds the changed paths to the recheck list without
      // waiting for their events.
      if (accelerate) {
        if (watchMode == reifiedWatchMode::Poll)
          accelerate = false;
        else if (watchMode == reifiedWatchMode::Recursive && recheckPaths)
          for (auto& c : changes) recheckPaths->insert(c.path);
      }
    }
    stager->Finalize().IgnoreError();  // the transition is applied: staged files left only cost space
    unlockScanLock();
    unlock.held = false;
    // Asks for another cycle now instead of at the next tick, and does so after unlocking, as the
    // scan it leads to needs the lock.
    if (changed && watchMode == reifiedWatchMode::Poll) pollSignal->Strobe();
    return TransitionResult{std::move(result.results), std::move(result.problems), result.providerMissingFiles};
  }

  // Can be called again, which the destructor does. Cancels first, then waits for each worker, and
  // terminates pollSignal last, because the workers may strobe it until they are gone.
  base::Error Shutdown() override {
    if (shutDown) return {};
    shutDown = true;
    // An endpoint refused while it was being made has no workers yet.
    if (workerCancel) workerCancel();
    saveCacheWorker.Join();
    watchWorker.Join();
    // Without a started machine nobody would close watchEnded, and the wait would not end.
    if (watchStarted) {
      // The context's end wakes the machine, which ends itself; nothing re-arms after that.
      (void)watchEnded.Recv();
      watchStart.Reset();
      watchChannels.Reset();
      watchTimer.Reset();
    }
    releaser.Join();
    if (pollSignal) pollSignal->Terminate();
    return {};
  }

  // Saves the cache when a scan asks, at most once a minute; a failed save is the last, and
  // the next scan reports it.
  std::shared_ptr<const core::Cache> lastSavedCache;
  std::optional<std::chrono::steady_clock::time_point> lastCacheSave;
  void saveCache(const std::string& cachePath) {
    if (cacheWriteError) return;
    // A request within the minute is dropped, not put off: after a save at 0 s, a scan at 30 s
    // saves nothing and one at 61 s does.
    if (lastCacheSave && std::chrono::steady_clock::now() - *lastCacheSave < std::chrono::seconds(60)) return;
    (void)lockScanLock(base::Context::Background());
    // The same pointer means that no scan has replaced the cache since the last save. Because
    // lastSavedCache holds a reference, a later cache cannot turn up at that address.
    if (cache == lastSavedCache) {
      unlockScanLock();
      return;
    }
    logger.Debug("Saving cache to disk");
    if (auto err = encoding::MarshalAndSaveProtobuf(cachePath, *cache)) {
      logger.Error("Cache save failed:", err);
      cacheWriteError = err;
      unlockScanLock();
      return;
    }
    lastSavedCache = cache;
    lastCacheSave = std::chrono::steady_clock::now();
    unlockScanLock();
  }

  void watchPoll(uint32_t interval, bool useNonRecursiveWatcher);

  // The recursive watch holds no thread: each phase waits on a watch of its channels and a
  // timer of the event loop, and every wake-up runs one step of the machine below.
  enum class recursivePhase : uint8_t { Establish, WaitingToEstablish, Watching, WaitingAfterOverflow, Ended };
  std::mutex watchMu;  // guards watchStepping and watchAgain; a step itself runs outside it
  bool watchStepping = false, watchAgain = false, watchTimerFired = false;
  recursivePhase watchPhase = recursivePhase::Ended;
  logging::Logger watchLog;
  base::Duration watchRetryDelay{0};
  // Shared with the watch on its channels, which lets it go only once it has left them.
  std::shared_ptr<filesystem::watching::RecursiveWatcher> recursiveWatcher;
  // One timer for the retry and the baseline scan: a deadline, absent while idle.
  std::optional<std::chrono::steady_clock::time_point> watchTimerAt;
  base::ChannelWatch watchChannels;
  base::LoopRegistration watchTimer, watchStart;
  base::Channel<state::Signal> watchEnded{0};
  bool watchStarted = false;
  void startRecursiveWatch(uint32_t interval);
  void pokeRecursiveWatch();
  void stepRecursiveWatch();
  void watchOn(std::vector<base::detail::ChannelBase*> channels, std::shared_ptr<const void> keep = {});
  void disableAcceleration();
};

// Waits for the first of several things without a thread per wait.
template <typename T>
base::SelectCase RecvInto(base::Channel<T>& c, std::optional<T>& out, bool& fired) {
  // The callback writes through references, so out and fired must outlive the Select. fired with
  // out empty stands for a closed channel.
  return base::SelectCase::Recv<T>(c, [&out, &fired](std::optional<T> v) {
    out = std::move(v);
    fired = true;
  });
}

// The polling worker, run on its own task. It scans at each interval, or sooner if the
// non-recursive watcher reports something, compares the result with the previous one and strobes
// pollSignal when they differ. The snapshot it leaves behind serves accelerated scans.
void endpoint::watchPoll(uint32_t interval, bool useNonRecursiveWatcher) {
  auto log = logger.Sublogger("polling");
  std::unique_ptr<filesystem::watching::NonRecursiveWatcher> watcher;
  if (useNonRecursiveWatcher) {
    log.Debug("Creating non-recursive watcher");
    auto made = filesystem::watching::NewNonRecursiveWatcher();
    if (!made.ok()) {
      log.Debug("Unable to create non-recursive watcher:", made.error());
    } else {
      log.Debug("Successfully created non-recursive watcher");
      watcher = std::move(*made);
    }
  }
  state::Coalescer events(std::chrono::milliseconds(10));
  // One slot, so ticks that fall due during a long scan leave one more scan, not a queue of them.
  base::Channel<state::Signal> ticks(1);
  base::Task ticker("poll-ticker", [&] {
    while (!workerContext.IsDone()) {
      auto [tctx, cancel] = base::WithTimeout(workerContext, std::chrono::seconds(interval));
      tctx.Wait();
      cancel();
      if (!workerContext.IsDone()) (void)ticks.TrySend(state::Signal{});
    }
  });
  core::Snapshot previous;
  bool first = true;
  while (true) {
    if (!first) {
      bool doScan = false;
      while (!doScan) {
        std::optional<std::string> path;
        std::optional<base::Error> werr;
        std::optional<state::Signal> sig, tick;
        bool pathFired = false, errFired = false, sigFired = false, tickFired = false;
        std::vector<base::SelectCase> cases{RecvInto(events.Signals(), sig, sigFired), RecvInto(ticks, tick, tickFired)};
        if (watcher) {
          cases.push_back(RecvInto(watcher->Events(), path, pathFired));
          cases.push_back(RecvInto(watcher->Errors(), werr, errFired));
        }
        // Negative when the worker's context has ended; doScan is then still false, which also
        // leaves the outer loop.
        if (base::Select(workerContext, std::move(cases)) < 0) break;
        if (pathFired && path) {
          if (IsTemporaryName(LastComponent(*path))) {
            log.Tracef("Ignoring event path: \"%s\"", *path);
          } else {
            log.Tracef("Processing event path: \"%s\"", *path);
            // Strobes the coalescer instead of scanning straight away, so a burst of events can
            // lead to a single scan.
            events.Strobe();
          }
        } else if (errFired) {
          // The watcher is given up for good and the timer carries on alone. One scan is asked for
          // at once, to pick up what its events may have missed.
          log.Debug("Non-recursive watching error:", werr.value_or(base::Error::New("closed")));
          watcher->Terminate().IgnoreError();
          watcher.reset();
          events.Strobe();
        } else if (sigFired) {
          log.Debug("Received event-driven polling signal");
          doScan = true;
        } else if (tickFired) {
          log.Debug("Received timer-based polling signal");
          doScan = true;
        }
      }
      if (!doScan) break;
    }
    (void)lockScanLock(base::Context::Background());
    // Turned off before the scan and left off if it fails, so Scan does not reuse a snapshot that
    // could not be refreshed.
    accelerate = false;
    log.Debug("Performing filesystem scan");
    if (auto err = scan(workerContext, nullptr, nullptr)) {
      log.Debug("Scan failed:", err);
      unlockScanLock();
      // Wakes the session, whose own full scan can then meet and report the error.
      pollSignal->Strobe();
      first = false;
      continue;
    }
    accelerate = accelerationAllowed;
    if (accelerationAllowed) log.Debug("Accelerated scanning now available");
    core::Snapshot current = snapshot;
    unlockScanLock();
    bool unchanged = core::Equal(previous, current);
    if (watcher || log.GetLevel() >= logging::LevelTrace) {
      // Adds watches for what is new or changed since the previous scan; removed entries have no
      // new_ and are passed over. For root /data, a change at a/b watches /data/a/b, and the empty
      // path means the root itself.
      for (auto& c : core::Diff("", previous.content, current.content)) {
        log.Tracef("Observed change at \"%s\"", c.path);
        if (watcher && c.new_ && (c.new_->kind == core::EntryKind::Directory || c.new_->kind == core::EntryKind::File))
          watcher->Watch(c.path.empty() ? root : root + "/" + c.path);
      }
    }
    if (first || unchanged) {
      log.Debug("No unignored modifications detected");
    } else {
      log.Debug("Modifications detected");
      pollSignal->Strobe();
    }
    previous = std::move(current);
    first = false;
  }
  log.Debug("Polling terminated");
  // Without this worker nobody refreshes the snapshot, so later scans must read the folder again.
  if (accelerationAllowed) {
    (void)lockScanLock(base::Context::Background());
    accelerate = false;
    unlockScanLock();
  }
  events.Terminate();
  if (watcher) watcher->Terminate().IgnoreError();
  // ticker uses ticks by reference, so it has to end before this frame goes.
  ticker.Join();
}

void endpoint::startRecursiveWatch(uint32_t interval) {
  watchStarted = true;
  watchLog = logger.Sublogger("watching");
  watchRetryDelay = std::chrono::seconds(interval);
  watchPhase = recursivePhase::Establish;
  // Posted, not a watch of its own: each step replaces the channel watch and the timer, and
  // this start must not race the first step for them.
  watchStart = base::EventLoop::Process().Post("endpoint-watch", [this] { pokeRecursiveWatch(); });
}

// Runs steps one at a time, whichever thread calls. A call that finds a step running sets
// watchAgain and returns; the running thread then makes another step. Both flags change under
// watchMu, so a wake-up that comes just as a step finishes is not lost.
void endpoint::pokeRecursiveWatch() {
  {
    std::lock_guard lock(watchMu);
    if (watchStepping) {
      watchAgain = true;
      return;
    }
    watchStepping = true;
  }
  while (true) {
    stepRecursiveWatch();
    std::lock_guard lock(watchMu);
    if (!watchAgain) {
      watchStepping = false;
      return;
    }
    watchAgain = false;
  }
}

// Arms the machine for its next wake-up, replacing the previous channel watch and timer. The
// callback holds keep, so a watcher whose channels are listed lives at least as long as the watch
// on them.
void endpoint::watchOn(std::vector<base::detail::ChannelBase*> channels, std::shared_ptr<const void> keep) {
  {
    std::lock_guard lock(watchMu);
    watchTimerFired = false;
  }
  watchChannels = base::ChannelWatch("endpoint-watch", workerContext, std::move(channels), [this, keep = std::move(keep)] {
    pokeRecursiveWatch();
    return workerContext.IsDone() ? base::ChannelWatch::kEnd : base::ChannelWatch::kWait;
  });
  if (watchTimerAt)
    watchTimer = base::EventLoop::Process().At("endpoint-watch", *watchTimerAt, [this] {
      {
        std::lock_guard lock(watchMu);
        watchTimerFired = true;
      }
      pokeRecursiveWatch();
    });
  else
    watchTimer.Reset();
}

// Takes the scan lock, so it must not be called while holding it. recheckPaths goes together with
// accelerate, since Scan relies on the one being there with the other.
void endpoint::disableAcceleration() {
  if (!accelerationAllowed) return;
  (void)lockScanLock(base::Context::Background());
  accelerate = false;
  recheckPaths.reset();
  unlockScanLock();
}

// One step at a time (pokeRecursiveWatch); it takes what is ready and waits for nothing but the
// scan lock.
void endpoint::stepRecursiveWatch() {
  auto& log = watchLog;
  if (watchPhase == recursivePhase::Ended) return;
  const auto now = std::chrono::steady_clock::now();
  bool due = false;
  {
    // The loop's timer may fire a little before its deadline reads as passed here.
    std::lock_guard lock(watchMu);
    due = watchTimerAt && (watchTimerFired || *watchTimerAt <= now);
    if (due) watchTimerFired = false;
  }
  // Looked at before any phase, so the end of the worker is handled in one place. Closing
  // watchEnded comes last, as it lets Shutdown go on to reset the registrations.
  if (workerContext.IsDone()) {
    log.Debug(watchPhase == recursivePhase::WaitingToEstablish ? "Watching terminated while waiting for establishment"
                                                                : "Watching terminated");
    if (recursiveWatcher) {
      disableAcceleration();
      recursiveWatcher->Terminate().IgnoreError();
    }
    watchPhase = recursivePhase::Ended;
    watchEnded.Close();
    return;
  }
  switch (watchPhase) {
    case recursivePhase::WaitingToEstablish: {
      bool hinted = recursiveWatchRetryEstablish.TryRecv().has_value();
      if (hinted) log.Debug("Received recursive watch establishment suggestion");
      if (!hinted && !due) return;
      watchPhase = recursivePhase::Establish;
      break;
    }
    case recursivePhase::WaitingAfterOverflow:
      if (!due) return;
      watchPhase = recursivePhase::Establish;
      break;
    case recursivePhase::Watching: {
      bool closed = false;
      while (auto path = recursiveWatcher->Events().TryRecv(&closed)) {
        if (IsTemporaryName(*path) || IsTemporaryName(LastComponent(*path))) {
          log.Tracef("Ignoring event path: \"%s\"", *path);
          continue;
        }
        log.Tracef("Processing event path: \"%s\"", *path);
        if (accelerationAllowed) {
          (void)lockScanLock(base::Context::Background());
          if (accelerate && recheckPaths) recheckPaths->insert(*path);
          unlockScanLock();
        }
        pollSignal->Strobe();
      }
      // Read after the events, so paths that arrived before a failure are still handled. An event
      // channel that closes without an error counts as a failure too.
      bool errorsClosed = false;
      auto werr = recursiveWatcher->Errors().TryRecv(&errorsClosed);
      if (werr || errorsClosed || closed) {
        base::Error watchError = werr.value_or(base::Error::New("watch events ended"));
        log.Debug("Recursive watching error:", watchError);
        // Events may have been lost, so the recheck list can no longer be relied on. This has to
        // come before the strobe, which wakes the session for another scan.
        disableAcceleration();
        watchTimerAt.reset();
        pollSignal->Strobe();
        recursiveWatcher->Terminate().IgnoreError();
        recursiveWatcher.reset();
        // An overflow waits for the retry delay before watching again; other errors leave the
        // switch and re-establish within this same step.
        if (base::Is(watchError, filesystem::watching::ErrWatchInternalOverflow)) {
          log.Debug("Waiting before watch re-establishment");
          watchTimerAt = now + watchRetryDelay;
          watchPhase = recursivePhase::WaitingAfterOverflow;
          // With no channels listed, the timer or the end of the worker wakes the machine. This
          // also replaces the old watch, whose callback still holds the failed watcher.
          watchOn({});
          return;
        }
        watchPhase = recursivePhase::Establish;
        break;
      }
      if (!due) return;
      // Cleared first, so watchOn below sets no timer unless a failed scan asks for another try.
      watchTimerAt.reset();
      log.Debug("Attempting to enable accelerated scanning");
      (void)lockScanLock(base::Context::Background());
      // The recheck list starts empty once this full scan is in place. Events that come in during
      // it wait in the watcher's channel for the next step.
      if (auto err = scan(workerContext, nullptr, nullptr)) {
        log.Debug("Unable to perform baseline scan:", err);
        watchTimerAt = std::chrono::steady_clock::now() + watchRetryDelay;
      } else {
        log.Debug("Accelerated scanning now available");
        accelerate = true;
        recheckPaths.emplace();
      }
      unlockScanLock();
      pollSignal->Strobe();
      watchOn({&recursiveWatcher->Events(), &recursiveWatcher->Errors()}, recursiveWatcher);
      return;
    }
    case recursivePhase::Establish:
    case recursivePhase::Ended:
      break;
  }
  if (watchPhase != recursivePhase::Establish) return;
  log.Debug("Attempting to establish recursive watch");
  auto made = filesystem::watching::NewRecursiveWatcher(root);
  if (!made.ok()) {
    log.Debug("Unable to establish recursive watch:", made.error());
    // Without a watch the session would hear of no changes, so it is woken at each failed try.
    pollSignal->Strobe();
    watchTimerAt = std::chrono::steady_clock::now() + watchRetryDelay;
    watchPhase = recursivePhase::WaitingToEstablish;
    watchOn({&recursiveWatchRetryEstablish});
    return;
  }
  recursiveWatcher = std::shared_ptr<filesystem::watching::RecursiveWatcher>(std::move(*made));
  log.Debug("Watch successfully established");
  // A deadline of now sends the next step into the baseline scan, which strobes when it is done.
  // Without acceleration the strobe comes from here.
  if (accelerationAllowed)
    watchTimerAt = std::chrono::steady_clock::now();
  else
    pollSignal->Strobe();
  watchPhase = recursivePhase::Watching;
  watchOn({&recursiveWatcher->Events(), &recursiveWatcher->Errors()}, recursiveWatcher);
}

template <typename T>
T Or(T value, T fallback) {
  // A zero value counts as not set, so a configured 0 cannot be told from a missing one and yields
  // the fallback.
  return value == T{} ? fallback : value;
}

}  // namespace

// /volumes/data/src gives /volumes/data. A path outside /volumes/, that folder itself, or an empty
// name as in /volumes//x gives an empty string.
std::string VolumeMountPointForPath(const std::string& path) {
  constexpr std::string_view kVolumes = "/volumes/";
  if (!path.starts_with(kVolumes) || path.size() == kVolumes.size()) return "";
  std::string name = path.substr(kVolumes.size());
  name = name.substr(0, name.find('/'));
  return name.empty() ? "" : std::string(kVolumes) + name;
}

// Applies ownership and mode to a volume root that holds nothing yet. A volume with contents is
// left alone, and that counts as success.
base::Error SetVolumeOwnershipAndPermissionsIfEmpty(const std::string& name,
                                                    const filesystem::OwnershipSpecification* ownership,
                                                    filesystem::Mode mode, const std::string& volumesDirectory) {
  auto volumes = filesystem::OpenDirectory(volumesDirectory, false);
  if (!volumes.ok()) return base::Wrap(volumes.error(), "unable to open volumes directory");
  auto& parent = *volumes->first;
  auto root = parent.OpenDirectory(name);
  if (!root.ok()) return base::Wrap(root.error(), "unable to open volume root");
  auto names = (*root)->ReadContentNames();
  if (!names.ok()) return base::Wrap(names.error(), "unable to read volume contents");
  if (!names->empty()) return {};
  return parent.SetPermissions(name, ownership, mode);
}

// Only the folder is made: the last component is the endpoint's own file or staging root.
base::Result<std::string> PathForCache(const std::string& session, bool alpha) {
  auto folder = filesystem::Syncwright(true, {"caches"});
  if (!folder.ok()) return folder.error();
  return *folder + "/" + session + "_" + Side(alpha);
}

base::Result<std::string> PathForSyncwrightStagingRoot(const std::string& session, bool alpha) {
  auto folder = filesystem::Syncwright(true, {"staging"});
  if (!folder.ok()) return folder.error();
  return *folder + "/" + session + "-" + Side(alpha);
}

// Places the folder beside the root: for /srv/data it lands in /srv. For /data the parent is /
// itself, which is emptied below so that the path does not begin with two slashes. The root has to
// contain a slash.
std::string PathForNeighboringStagingRoot(const std::string& root, const std::string& session, bool alpha) {
  auto slash = root.find_last_of('/');
  std::string parent = slash == 0 ? "/" : root.substr(0, slash);
  return (parent == "/" ? "" : parent) + "/" + kStagingPrefix + session + "-" + Side(alpha);
}

std::string PathForInternalStagingRoot(const std::string& base, const std::string& session, bool alpha) {
  return base + "/" + kStagingPrefix + session + "-" + Side(alpha);
}

// Builds the endpoint field by field and starts its workers last, after the final step that can
// fail. An early error return destroys a half-made endpoint, whose Shutdown copes with the missing
// parts.
base::Result<std::unique_ptr<Endpoint>> NewEndpoint(logging::Logger logger, const std::string& root,
                                                    const std::string& session, Version version,
                                                    const Configuration& c, bool alpha) {
  namespace sz = synchronization;
  auto e = std::make_unique<endpoint>();
  e->logger = logger;
  e->root = root;
  auto mode = Or(static_cast<core::SynchronizationMode>(c.synchronizationmode()), sz::DefaultSynchronizationMode(version));
  // In the one-way modes alpha is the source, so its Stage and Transition refuse to run.
  e->readOnly = alpha && (mode == core::SynchronizationMode::OneWaySafe || mode == core::SynchronizationMode::OneWayReplica);
  auto hashing = Or(static_cast<hashing::Algorithm>(c.hashingalgorithm()), sz::DefaultHashingAlgorithm(version));
  auto factory = hashing::FactoryOf(hashing);
  auto watchMode = Or(static_cast<sz::WatchMode>(c.watchmode()), sz::DefaultWatchMode(version));
  bool nonRecursive = false;
  if (watchMode == sz::WatchMode::Portable) {
    // Recursive watching where the platform supports it, otherwise polling helped by a
    // non-recursive watcher. ForcePoll uses the timer alone. In other modes no watch worker
    // starts, and as only those workers switch accelerate on, scans are then full.
    if (filesystem::watching::RecursiveWatchingSupported()) {
      e->watchMode = reifiedWatchMode::Recursive;
    } else {
      e->watchMode = reifiedWatchMode::Poll;
      nonRecursive = true;
    }
  } else if (watchMode == sz::WatchMode::ForcePoll) {
    e->watchMode = reifiedWatchMode::Poll;
  }
  std::vector<std::string> patterns(c.defaultignores().begin(), c.defaultignores().end());
  patterns.insert(patterns.end(), c.ignores().begin(), c.ignores().end());
  auto ignorer = core::ignore::NewSessionIgnorer(Or(static_cast<core::ignore::Syntax>(c.ignoresyntax()), sz::DefaultIgnoreSyntax(version)),
                                                 Or(static_cast<core::ignore::IgnoreVCSMode>(c.ignorevcsmode()), sz::DefaultIgnoreVCSMode(version)),
                                                 patterns);
  if (!ignorer.ok()) return ignorer.error();
  e->ignorer = std::move(*ignorer);
  auto ownership = filesystem::NewOwnershipSpecification(c.defaultowner(), c.defaultgroup());
  if (!ownership.ok()) return base::Wrap(ownership.error(), "unable to create ownership specification");
  if (!c.defaultowner().empty() || !c.defaultgroup().empty()) e->defaultOwnership = *ownership;
  auto cachePath = PathForCache(session, alpha);
  if (!cachePath.ok()) return base::Wrap(cachePath.error(), "unable to compute/create cache path");
  auto loaded = std::make_shared<core::Cache>();
  // A missing or damaged cache is no error. It is replaced by a new empty one, since loading may
  // have filled part of it; the first scan then has no digests to reuse.
  if (encoding::LoadAndUnmarshalProtobuf(*cachePath, *loaded) || core::EnsureValid(loaded.get())) loaded = std::make_shared<core::Cache>();
  e->cache = loaded;
  std::string volume = syncwright::EnvironmentIsSidecar() ? VolumeMountPointForPath(root) : "";
  auto stageMode = static_cast<sz::StageMode>(c.stagemode());
  bool internalForVolume = false;
  // For a root such as /volumes/data/src in a sidecar, the default is to stage inside the volume,
  // at /volumes/data. If Internal is configured explicitly, the folder goes into the root itself.
  if (stageMode == sz::StageMode::Default) {
    stageMode = volume.empty() ? sz::StageMode::Syncwright : sz::StageMode::Internal;
    internalForVolume = !volume.empty();
  }
  std::string stagingRoot;
  if (stageMode == sz::StageMode::Syncwright) {
    auto p = PathForSyncwrightStagingRoot(session, alpha);
    if (!p.ok()) return base::Wrap(p.error(), "unable to compute staging root");
    stagingRoot = *p;
  } else if (stageMode == sz::StageMode::Neighboring) {
    stagingRoot = PathForNeighboringStagingRoot(root, session, alpha);
  } else {
    stagingRoot = PathForInternalStagingRoot(internalForVolume ? volume : root, session, alpha);
  }
  e->maximumEntryCount = Or<uint64_t>(c.maximumentrycount(), sz::DefaultMaximumEntryCount(version));
  e->accelerationAllowed = Or(static_cast<sz::ScanMode>(c.scanmode()), sz::DefaultScanMode(version)) == sz::ScanMode::Accelerated;
  e->probeMode = Or(static_cast<filesystem::behavior::ProbeMode>(c.probemode()), sz::DefaultProbeMode(version));
  e->symbolicLinkMode = Or(static_cast<core::SymbolicLinkMode>(c.symboliclinkmode()), sz::DefaultSymbolicLinkMode(version));
  e->permissionsMode = Or(static_cast<core::PermissionsMode>(c.permissionsmode()), sz::DefaultPermissionsMode(version));
  e->defaultFileMode = Or(c.defaultfilemode(), sz::DefaultFileMode(version));
  e->defaultDirectoryMode = Or(c.defaultdirectorymode(), sz::DefaultDirectoryMode(version));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  e->workerContext = ctx;
  e->workerCancel = cancel;
  e->pollSignal = std::make_unique<state::Coalescer>(std::chrono::milliseconds(20));
  (void)e->scanLock.TrySend(state::Signal{});
  e->hasher = factory();
  e->stager = std::make_unique<staging::Stager>(stagingRoot, stageMode != sz::StageMode::Syncwright,
                                                Or<uint64_t>(c.maximumstagingfilesize(), sz::DefaultMaximumStagingFileSize(version)),
                                                factory);
  // The workers hold a plain pointer. It stays good because the object does not move with its
  // unique_ptr, and the destructor waits for them through Shutdown.
  endpoint* raw = e.get();
  // The saver waits on its channel, holding no thread between saves.
  e->saveCacheWorker = base::Follow<state::Signal>("endpoint-cache", e->saveCacheSignal, e->workerContext,
                                                   [raw, path = *cachePath](std::optional<state::Signal> asked) {
                                                     if (asked) raw->saveCache(path);
                                                   });
  uint32_t interval = Or(c.watchpollinginterval(), sz::DefaultWatchPollingInterval(version));
  // Started last, as these workers use the lock token, the hasher and the ignorer set above.
  if (e->watchMode == reifiedWatchMode::Poll)
    e->watchWorker = base::Task("endpoint-watch", [raw, interval, nonRecursive] { raw->watchPoll(interval, nonRecursive); });
  else if (e->watchMode == reifiedWatchMode::Recursive)
    e->startRecursiveWatch(interval);
  return std::unique_ptr<Endpoint>(std::move(e));
}

}  // namespace norvak::sync::endpoint::local
