/*
 * Holds the process's sessions as a map from identifier to controller, filled from disk at start
 * and changed by Create and Terminate. An operation first turns its selection into a list of
 * shared controller pointers under sessionsLock_, then works on that list with the lock released,
 * so a slow session does not block access to the map. Code that changes the map releases with
 * Unlock, and code that only reads it uses UnlockWithoutNotify, so that a lookup is not announced
 * as a change to those polling the tracker. Listing waits on that same tracker, which the
 * controllers also receive.
 */
#include "sync/pkg/synchronization/manager.h"

#include <filesystem>

#include <algorithm>
#include <set>

#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/identifier/identifier.h"
#include "sync/pkg/synchronization/controller.h"

namespace norvak::sync::synchronization {
namespace {

// Applies to each list separately: a session's conflicts, and each endpoint's scan problems and
// transition problems.
constexpr size_t kMaximumListed = 10;

// Cuts the list to the limit and returns how many items were dropped: 13 items become 10 with a
// result of 3, while 10 or fewer stay as they are and give 0.
template <typename T>
uint64_t KeepFirst(std::vector<T>& items) {
  if (items.size() <= kMaximumListed) return 0;
  uint64_t excluded = items.size() - kMaximumListed;
  items.resize(kMaximumListed);
  return excluded;
}

// Sorting has to come before the cut, so that the ten kept are the first in sorted order and not
// whichever were reported first.
void Shorten(EndpointState& s) {
  core::SortProblems(s.scanProblems);
  s.excludedScanProblems = KeepFirst(s.scanProblems);
  core::SortProblems(s.transitionProblems);
  s.excludedTransitionProblems = KeepFirst(s.transitionProblems);
}

}  // namespace

// Members are initialised in the order the class declares them, so tracker_ must stay declared
// before sessionsLock_, which is built from it.
Manager::Manager(logging::Logger logger)
    : logger_(std::move(logger)), tracker_(std::make_shared<state::Tracker>()), sessionsLock_(tracker_) {}

// Does nothing more if Shutdown was already called, because of the shutDown_ flag.
Manager::~Manager() { Shutdown(); }

// Fails only when the sessions directory cannot be located or read. A single session that does not
// load is logged and left out, so it cannot keep the others from starting.
base::Result<std::unique_ptr<Manager>> Manager::NewManager(logging::Logger logger) {
  std::unique_ptr<Manager> m(new Manager(std::move(logger)));
  m->logger_.Info("Looking for existing sessions");
  // Passing an error code keeps a failed removal from throwing. Its value is not read, because the
  // cleanup is best effort and must not stop the start.
  std::error_code removeError;
  auto directory = pathForSession("");
  if (!directory.ok()) return base::Wrap(directory.error(), "unable to compute sessions directory");
  auto contents = filesystem::DirectoryContentsByPath(*directory);
  if (!contents.ok()) return base::Wrap(contents.error(), "unable to read contents of sessions directory");
  // An atomic write cut short by a kill leaves its temporary file beside the session and
  // archive files; nothing else writes there while this process holds the daemon lock.
  for (const char* folder : {"sessions", "archives"}) {
    auto path = filesystem::Syncwright(false, {folder});
    if (!path.ok()) continue;
    auto names = filesystem::DirectoryContentsByPath(*path);
    if (!names.ok()) continue;
    for (const auto& entry : *names)
      if (entry.Name.starts_with(filesystem::TemporaryNamePrefix))
        std::filesystem::remove(*path + "/" + entry.Name, removeError);
  }
  for (const auto& entry : *contents) {
    const std::string& name = entry.Name;
    // The directory was listed before the cleanup above, so temporary names can still appear here
    // even though their files are gone.
    if (name.starts_with(filesystem::TemporaryNamePrefix)) continue;
    if (!identifier::IsValid(name)) {
      m->logger_.Warn("Ignoring invalid session identifier:", name);
      continue;
    }
    m->logger_.Info("Loading session", name);
    auto c = controller::loadSession(m->logger_.Sublogger(identifier::Truncated(name)), m->tracker_, name);
    if (!c.ok()) {
      m->logger_.Warnf("Failed to load session %s: %v", name, c.error().Message());
      continue;
    }
    // Needs no lock, since nobody else can reach this manager until it is returned.
    m->sessions_.emplace(name, std::move(*c));
  }
  m->logger_.Info("Session manager initialized");
  return m;
}

base::Result<std::string> Manager::Create(const base::Context& ctx, const url::URL& alpha, const url::URL& beta,
                                          const Configuration& configuration, const Configuration& configurationAlpha,
                                          const Configuration& configurationBeta, const std::string& name,
                                          const std::map<std::string, std::string>& labels, bool paused,
                                          const std::string& prompter) {
  auto id = identifier::New("sync");
  if (!id.ok()) return base::Wrap(id.error(), "unable to generate identifier for session");
  // The controller is built before the lock is taken, so creating a session does not hold up work
  // on the others, and a failure leaves the map untouched.
  auto c = controller::newSession(ctx, logger_.Sublogger(identifier::Truncated(*id)), tracker_, *id, alpha, beta,
                                  configuration, configurationAlpha, configurationBeta, name, labels, paused, prompter);
  if (!c.ok()) return c.error();
  sessionsLock_.Lock();
  sessions_.emplace(*id, std::move(*c));
  sessionsLock_.Unlock();
  return *id;
}

// Waits first and selects afterwards, so sessions added during the wait are included. The index is
// also taken before the states are read: a change that lands in between may show up in this
// listing and again in the next, but it is not missed.
base::Result<Listing> Manager::List(const base::Context& ctx, const selection::Selection& selection,
                                    uint64_t previousStateIndex) {
  auto [index, err] = tracker_->WaitForChange(ctx, previousStateIndex);
  if (err) return base::Wrap(err, "unable to track state changes");
  auto controllers = selectControllers(selection);
  if (!controllers.ok()) return base::Wrap(controllers.error(), "unable to locate requested sessions");
  Listing listing{index, {}};
  for (const auto& c : *controllers) {
    State s = c->currentState();
    core::SortConflicts(s.conflicts);
    s.excludedConflicts = KeepFirst(s.conflicts);
    // Runs after the cut, so only the conflicts that are kept get slimmed.
    for (auto& conflict : s.conflicts) conflict = conflict.Slim();
    if (s.alphaState) Shorten(*s.alphaState);
    if (s.betaState) Shorten(*s.betaState);
    listing.states.push_back(std::move(s));
  }
  // Oldest first, with nanoseconds deciding only within the same second: 5 s + 900 ns comes before
  // 6 s + 100 ns. Sessions with equal times have no fixed order.
  std::sort(listing.states.begin(), listing.states.end(), [](const State& a, const State& b) {
    const auto& ta = a.session.creationtime();
    const auto& tb = b.session.creationtime();
    return ta.seconds() != tb.seconds() ? ta.seconds() < tb.seconds() : ta.nanos() < tb.nanos();
  });
  return listing;
}

// Drops the new index, which the follower gets from its next List, and wraps errors with the same
// text that List uses.
state::Tracker::ChangeWatch Manager::WhenChanged(uint64_t previousStateIndex, std::function<void(base::Error)> fn) {
  return tracker_->WhenChanged(previousStateIndex, [fn = std::move(fn)](uint64_t, base::Error err) {
    fn(err ? base::Wrap(err, "unable to track state changes") : base::Error());
  });
}

namespace {

// Stops at the first failure without undoing earlier work: if the second of three sessions fails,
// the first keeps its change and the third is not touched. The vector's shared pointers keep each
// controller alive even if another call removes it from the map meanwhile.
template <typename Op>
base::Error ForEach(base::Result<std::vector<std::shared_ptr<controller>>> controllers, std::string_view wrapper,
                    Op op) {
  if (!controllers.ok()) return base::Wrap(controllers.error(), "unable to locate requested sessions");
  for (const auto& c : *controllers)
    if (auto err = op(*c)) return base::Wrap(err, wrapper);
  return {};
}

}  // namespace

base::Error Manager::Flush(const base::Context& ctx, const selection::Selection& selection,
                           const std::string& prompter, bool skipWait) {
  return ForEach(selectControllers(selection), "unable to flush session",
                 [&](controller& c) { return c.flush(ctx, prompter, skipWait); });
}

// A paused session stays in the map, unlike a terminated one, so Resume can still select it.
base::Error Manager::Pause(const base::Context& ctx, const selection::Selection& selection,
                           const std::string& prompter) {
  return ForEach(selectControllers(selection), "unable to pause session",
                 [&](controller& c) { return c.halt(ctx, controllerHaltMode::Pause, prompter, false); });
}

base::Error Manager::Resume(const base::Context& ctx, const selection::Selection& selection,
                            const std::string& prompter) {
  return ForEach(selectControllers(selection), "unable to resume session",
                 [&](controller& c) { return c.resume(ctx, prompter, false); });
}

base::Error Manager::Reset(const base::Context& ctx, const selection::Selection& selection,
                           const std::string& prompter) {
  return ForEach(selectControllers(selection), "unable to reset session",
                 [&](controller& c) { return c.reset(ctx, prompter); });
}

base::Error Manager::Terminate(const base::Context& ctx, const selection::Selection& selection,
                               const std::string& prompter) {
  return ForEach(selectControllers(selection), "unable to terminate session", [&](controller& c) -> base::Error {
    // Halting comes before removal, so a session that fails to halt stays in the map and can be
    // selected again.
    if (auto err = c.halt(ctx, controllerHaltMode::Terminate, prompter, false)) return err;
    sessionsLock_.Lock();
    // The map's reference goes away here, but c stays valid because the list in ForEach still
    // holds one.
    sessions_.erase(c.identifier());
    sessionsLock_.Unlock();
    return {};
  });
}

// The first call does the work and later ones return at once. The lock is held through all the
// halts, so calls that need the map wait until the loop ends. A failed halt is logged and the loop
// goes on to the next session.
void Manager::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  logger_.Info("Shutting down");
  tracker_->Terminate();
  sessionsLock_.Lock();
  for (const auto& [id, c] : sessions_) {
    logger_.Info("Halting session", id);
    if (auto err = c->halt(base::Context::Background(), controllerHaltMode::Shutdown, "", false))
      logger_.Warnf("Failed to halt session %s: %v", id, err.Message());
  }
  sessionsLock_.UnlockWithoutNotify();
}

// The first criterion present wins: all, then specifications, then the label selector. A selection
// with none of them is an error, so an empty request is never taken to mean every session.
base::Result<std::vector<std::shared_ptr<controller>>> Manager::selectControllers(
    const selection::Selection& selection) {
  if (selection.all()) return allControllers();
  if (selection.specifications_size() > 0)
    return findControllersBySpecification({selection.specifications().begin(), selection.specifications().end()});
  if (!selection.labelselector().empty()) return findControllersByLabelSelector(selection.labelselector());
  return base::Error::New("invalid session selection");
}

// Copies the pointers under the lock so that callers can use them after it is released. The map's
// ordering makes the result sorted by identifier.
std::vector<std::shared_ptr<controller>> Manager::allControllers() {
  sessionsLock_.Lock();
  std::vector<std::shared_ptr<controller>> out;
  for (const auto& [id, c] : sessions_) out.push_back(c);
  sessionsLock_.UnlockWithoutNotify();
  return out;
}

// Each specification must equal an identifier or a name exactly, and a name shared by several
// sessions selects all of them. A session hit twice, say by its identifier and by its name, is
// returned once, so an operation does not run on it twice.
base::Result<std::vector<std::shared_ptr<controller>>> Manager::findControllersBySpecification(
    const std::vector<std::string>& specifications) {
  sessionsLock_.Lock();
  std::vector<std::shared_ptr<controller>> out;
  std::set<controller*> seen;
  for (const auto& spec : specifications) {
    bool matched = false;
    for (const auto& [id, c] : sessions_) {
      if (id != spec && c->name() != spec) continue;
      // Set before the duplicate check, so a specification that only finds sessions already chosen
      // still counts as matched.
      matched = true;
      if (seen.insert(c.get()).second) out.push_back(c);
    }
    // One unmatched specification fails the whole lookup, so the operation does not start on the
    // sessions found so far.
    if (!matched) {
      sessionsLock_.UnlockWithoutNotify();
      return base::Error::New("specification \"" + spec + "\" did not match any sessions");
    }
  }
  sessionsLock_.UnlockWithoutNotify();
  return out;
}

// Unlike a specification, a selector that matches nothing is not an error: the list is empty and
// an operation over it succeeds without doing anything.
base::Result<std::vector<std::shared_ptr<controller>>> Manager::findControllersByLabelSelector(
    const std::string& text) {
  // Parsed before locking, so the early return on a bad selector has no lock to release.
  auto selector = selection::ParseLabelSelector(text);
  if (!selector.ok()) return base::Wrap(selector.error(), "unable to parse label selector");
  sessionsLock_.Lock();
  std::vector<std::shared_ptr<controller>> out;
  for (const auto& [id, c] : sessions_) {
    auto labels = c->labels();
    if ((*selector)->Matches(selection::Labels(labels.begin(), labels.end()))) out.push_back(c);
  }
  sessionsLock_.UnlockWithoutNotify();
  return out;
}

}  // namespace norvak::sync::synchronization
