/*
 * Manages file shares: host folders kept in step with a copy in the VM by a synchronization
 * session, and finds which share can stand in for a bind mount. Coordinator keeps no table of its
 * own; the sessions' labels are the record, and each operation looks them up through the session
 * manager. Create, Delete and Find work under fileShareLock_, so a lookup and the action based on
 * it are not split by another of them. MountRewriter passes a container's bind source to its find
 * hook and replaces it with the path it gets back.
 */
#include "common/pkg/syncwright/filesharing/filesharing.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/filepath.h"
#include "sync/pkg/selection/selection.h"

namespace norvak::syncwright::filesharing {
namespace {

using namespace std::chrono_literals;
namespace ss = sync::synchronization;

// Measured from the last successful Find; Delete waits out what is left of it.
constexpr auto kDeleteAfterFind = 5s;

std::string Selector(std::string_view key, std::string_view value) {
  return std::string(key) + " = " + std::string(value);
}

// A missing label and an empty one both come back as "", so callers validate the result or compare
// it with a real identifier.
std::string Label(const ss::State& s, std::string_view key) {
  auto it = s.session.labels().find(std::string(key));
  return it == s.session.labels().end() ? "" : it->second;
}

// These labels are how shares are found again, so Create refuses them from callers.
bool IsReserved(const std::string& key) {
  return key == kRoleLabel || key == kEngineLabel || key == kSyncignoreLabel || key == kIdentifierLabel;
}

char Separator(std::string_view path) { return client::IsWindowsPath(path) ? '\\' : '/'; }

// path is dir itself or begins with dir and the separator, byte for byte.
bool IsOrIsBelow(const std::string& path, const std::string& dir) {
  return path == dir || platform::IsBelow(path, dir, Separator(dir));
}

}  // namespace

// Builds the coordinator and applies the folder policy to shares that already exist. No list at
// all means nothing is pruned, an empty list removes every share, and a filled list removes the
// shares whose host path it does not allow. A failed listing, or a failed termination under an
// empty list, fails construction; a single share that cannot be pruned is only logged.
base::Result<std::unique_ptr<Coordinator>> Coordinator::NewCoordinator(
    sync::logging::Logger logger, std::optional<std::vector<std::string>> allowedDirectories,
    ss::Manager* synchronization, ContainerLister containers, client::DialFunc dial, Places places) {
  std::unique_ptr<Coordinator> c(new Coordinator());
  c->logger_ = std::move(logger);
  c->allowedDirectories_ = std::move(allowedDirectories);
  c->synchronization_ = synchronization;
  c->conduit_ = std::make_unique<client::Client>(std::move(dial));
  c->containers_ = std::move(containers);
  // Must come before places is moved from below.
  c->hostSyncwrightDataDirectory_ = platform::Join(places.home, ".norvak", "syncwright");
  c->places_ = std::move(places);
  if (!c->allowedDirectories_) return c;
  auto bg = base::Context::Background();
  if (c->allowedDirectories_->empty()) {
    c->logger_.Info("deleting all shares due to updated policy");
    // Listed before the sessions are terminated, because their labels hold the identifiers needed
    // to remove the storage afterwards.
    auto shares = c->listShares(bg, Selector(kRoleLabel, "file-share"));
    if (!shares.ok()) return base::Wrap(shares.error(), "unable to delete disallowed file shares");
    if (auto err = c->DeleteAndResetFileShares(bg)) return base::Wrap(err, "unable to delete disallowed file shares");
    // The VM copies go too: a later share of the same folder gets the same identifier, and a
    // stale copy would bring back into the host folder what was deleted there meanwhile.
    for (const auto& s : *shares) {
      const std::string id = Label(s, kIdentifierLabel);
      if (!client::IsValidFileShareIdentifier(id)) continue;
      if (auto err = c->conduit_->RemoveFileShareStorage(bg, id))
        c->logger_.Warnf("unable to remove storage of disallowed file share (%s): %v", s.session.alpha().path(), err.Message());
    }
    return c;
  }
  auto shares = c->listShares(bg, Selector(kRoleLabel, "file-share"));
  if (!shares.ok()) return base::Wrap(shares.error(), "unable to query existing file shares");
  for (const auto& s : *shares) {
    const auto& path = s.session.alpha().path();
    if (client::HostPathIsAllowed(path, c->allowedDirectories_)) continue;
    c->logger_.Infof("pruning share due to updated policy: %s", path);
    // The use check is skipped: policy removes the share even while a container mounts it.
    if (auto err = c->Delete(bg, Label(s, kIdentifierLabel), true))
      c->logger_.Warnf("unable to prune disallowed file share (%s): %v", path, err.Message());
  }
  return c;
}

// Returns the sessions matching a label selector. Create, Delete and Find call it with
// fileShareLock_ held, so it must not take that lock itself.
base::Result<std::vector<ss::State>> Coordinator::listShares(const base::Context& ctx, const std::string& selector) {
  sync::selection::Selection sel;
  sel.set_labelselector(selector);
  auto l = synchronization_->List(ctx, sel, 0);
  if (!l.ok()) return l.error();
  return std::move(l->states);
}

// Checks the path, provisions VM storage, then starts the session that fills it, and returns the
// share identifier, the value Delete expects. Path checks run before the lock since they need no
// shared state.
base::Result<std::string> Coordinator::Create(const base::Context& ctx, const std::string& hostPath,
                                              const std::map<std::string, std::string>& labels) {
  if (!client::PathIsAbsolute(hostPath)) return base::Error::New("host path is not absolute: " + hostPath);
  const std::string path = client::CleanPath(hostPath);
  // Only the home folder itself is refused here. With home /home/u, /home/u/src passes, while
  // /home/u/.norvak and what lies below it are refused further down.
  if (client::PathsEqual(path, places_.home)) return base::Error::New("home directory synchronization not supported");
  if (!client::HostPathIsAllowed(path, allowedDirectories_)) return base::Error::New("host path is disallowed by policy");
  // Without this directory the check that keeps shares out of it could not be made, so creation
  // stops.
  if (places_.vmDirectory.empty())
    return base::Wrap(base::Error::New("no VM data directory"), "unable to determine VM data directory");
  if (IsOrIsBelow(path, platform::Join(places_.home, ".norvak")))
    return base::Error::New("Norvak data directory synchronization not supported");
  if (IsOrIsBelow(path, places_.vmDirectory)) return base::Error::New("VM data directory synchronization not supported");
  const std::string id = client::FileShareIdentifierForHostPath(path);

  // Held until the session exists. Otherwise two calls for one folder could both pass the
  // duplicate check and both create a session.
  std::lock_guard lock(fileShareLock_);
  // Windows paths name one folder whatever the letter case: a share of C:\src and one of
  // c:\src would be two sessions writing the same folder. The identifier still hashes the
  // exact text, so stored shares keep theirs.
  auto existing = listShares(ctx, Selector(kRoleLabel, "file-share"));
  if (!existing.ok()) return base::Wrap(existing.error(), "unable to inspect existing file shares");
  for (const auto& s : *existing)
    if (Label(s, kIdentifierLabel) == id || client::PathsEqual(s.session.alpha().path(), path))
      return base::Error::New("a duplicate file share already exists");
  if (auto err = conduit_->ProvisionFileShareStorage(ctx, id)) return base::Wrap(err, "unable to provision file share storage");

  // Run at once as a lambda so that each failure in it, a bad label included, leads to the one
  // cleanup below that removes the storage just provisioned.
  auto created = [&]() -> base::Result<std::string> {
    std::map<std::string, std::string> all{{std::string(kRoleLabel), "file-share"},
                                           {std::string(kEngineLabel), "desktop-linux"},
                                           {std::string(kSyncignoreLabel), "enabled"},
                                           {std::string(kIdentifierLabel), id}};
    for (const auto& [key, value] : labels) {
      if (auto err = sync::selection::EnsureLabelKeyValid(key)) return base::Wrap(err, "invalid label key");
      if (auto err = sync::selection::EnsureLabelValueValid(value)) return base::Wrap(err, "invalid label value");
      // Checked before the insert, so a caller's label cannot replace one of the four set above.
      if (IsReserved(key)) return base::Error::New(base::Sprintf("invalid label key: %q is reserved", key));
      all[key] = value;
    }
    sync::url::URL alpha, beta;
    // Alpha is the host folder. Beta is the provisioned storage, reached through the conduit host,
    // with the identifier as its path.
    alpha.set_path(path);
    beta.set_protocol(::url::SSH);
    beta.set_host(std::string(client::kConduitHost));
    beta.set_path(id);
    ss::Configuration configuration, betaConfiguration;
    configuration.set_synchronizationmode(static_cast<int32_t>(sync::core::SynchronizationMode::TwoWayResolved));
    configuration.set_ignoresyntax(static_cast<int32_t>(sync::core::ignore::Syntax::Norvak));
    configuration.set_permissionsmode(static_cast<int32_t>(sync::core::PermissionsMode::Manual));
    betaConfiguration.set_stagemode(static_cast<int32_t>(ss::StageMode::Neighboring));
    betaConfiguration.set_defaultfilemode(0755);
    betaConfiguration.set_defaultdirectorymode(0755);
    return synchronization_->Create(ctx, alpha, beta, configuration, {}, betaConfiguration, "", all, false, "");
  }();
  if (!created.ok()) {
    // Uses a fresh context, since a cancelled ctx may be the very reason creation failed.
    if (auto err = conduit_->RemoveFileShareStorage(base::Context::Background(), id))
      logger_.Warnf("unable to remove storage on failed file share creation: %v", err.Message());
    return created.error();
  }
  return id;
}

// Removes one share in the order session, VM storage, host cache, guest cache, and stops at the
// first failure. The session goes first because a running two-way session could take the emptied
// VM copy for deletions to carry over to the host.
base::Error Coordinator::Delete(const base::Context& ctx, const std::string& fileShareID, bool skipUtilizationCheck) {
  if (!client::IsValidFileShareIdentifier(fileShareID)) return base::Error::New("invalid file share identifier");
  std::lock_guard lock(fileShareLock_);
  // With a find 2 seconds ago this waits 3 more. The lock stays held meanwhile, so no new Find can
  // hand out a path to the share being deleted.
  auto sinceFind = std::chrono::steady_clock::now() - lastFindResponseTime_;
  // A container created through a find may not show its mount yet.
  if (sinceFind < kDeleteAfterFind &&
      ctx.WaitFor(std::chrono::duration_cast<base::Duration>(kDeleteAfterFind - sinceFind))) {
    // A true result from the wait means ctx ended first; nothing has been changed yet.
    return ctx.Err();
  }
  if (!skipUtilizationCheck) {
    auto inUse = fileShareInUse(fileShareID);
    if (!inUse.ok()) return base::Wrap(inUse.error(), "unable to check file share utilization");
    if (*inUse) return base::Error::New("file share in use");
  }
  // From here the work ignores ctx, so that a caller giving up does not leave the share half
  // removed.
  auto bg = base::Context::Background();
  auto sessions = listShares(bg, Selector(kIdentifierLabel, fileShareID));
  if (!sessions.ok()) return base::Wrap(sessions.error(), "unable to query session");
  if (sessions->empty()) return base::Error::New("file share not found");
  // Create allows one session per identifier. With several there is no telling which is meant, so
  // none is touched.
  if (sessions->size() > 1) return base::Error::New("multiple sessions identified for file share");
  const std::string session = sessions->front().session.identifier();
  sync::selection::Selection sel;
  sel.add_specifications(session);
  if (auto err = synchronization_->Terminate(bg, sel, "")) return err;
  if (auto err = conduit_->RemoveFileShareStorage(bg, fileShareID)) return base::Wrap(err, "unable to remove file share storage");
  std::error_code ec;
  // Both caches are named by the session identifier, not the share's. A cache folder that does not
  // exist is no error for remove_all.
  std::filesystem::remove_all(platform::Join(hostSyncwrightDataDirectory_, "caches", session + "_alpha"), ec);
  if (ec) return base::Wrap(base::Error::New(ec.message()), "unable to remove host metadata cache");
  if (auto err = conduit_->RemoveSyncwrightBetaMetadataCache(bg, session))
    return base::Wrap(err, "unable to remove guest metadata cache");
  return {};
}

// Terminates all share sessions without the wait or the use check that Delete makes. It leaves VM
// storage alone; NewCoordinator removes that itself after calling this.
base::Error Coordinator::DeleteAndResetFileShares(const base::Context& ctx) {
  std::lock_guard lock(fileShareLock_);
  sync::selection::Selection sel;
  sel.set_labelselector(Selector(kRoleLabel, "file-share"));
  return synchronization_->Terminate(ctx, sel, "");
}

// Takes no fileShareLock_, so it can still show a share that Delete is waiting to remove. The
// state index returned is the one to pass in on the next call.
base::Result<Listing> Coordinator::List(const base::Context& ctx, uint64_t previousStateIndex) {
  sync::selection::Selection sel;
  sel.set_labelselector(Selector(kRoleLabel, "file-share"));
  auto l = synchronization_->List(ctx, sel, previousStateIndex);
  if (!l.ok()) return base::Wrap(l.error(), "unable to list synchronization sessions");
  return Listing{l->stateIndex, models::ExportSessions(l->states)};
}

sync::state::Tracker::ChangeWatch Coordinator::WhenChanged(uint64_t previousStateIndex,
                                                          std::function<void(base::Error)> fn) {
  // fn gets the same wrapped error text as List gives, or an empty error when the state changed.
  return synchronization_->WhenChanged(previousStateIndex, [fn = std::move(fn)](base::Error err) {
    fn(err ? base::Wrap(err, "unable to list synchronization sessions") : base::Error());
  });
}

// A share is in use when a container's mount source starts with the share's root, the same root
// Find builds its results on. A failed query is an error, not false, so Delete stops when use
// cannot be determined.
base::Result<bool> Coordinator::fileShareInUse(const std::string& fileShareID) {
  auto containers = containers_(base::Context::Background());
  if (!containers.ok()) return base::Wrap(containers.error(), "unable to query containers");
  const std::string root = client::ShareRoot(fileShareID, places_.sharesFolder);
  for (const auto& c : *containers)
    for (const auto& source : c.mountSources)
      if (source.starts_with(root)) return true;
  return false;
}

// Returns the path in the VM that stands for a host folder, or "" when the mount should stay as it
// is, which is also the answer to each failure.
std::string Coordinator::Find(const base::Context& ctx, const std::string& sourcePath) {
  const std::string source = client::CleanPath(sourcePath);
  struct stat st {};
  bool missing = false;
  // lstat does not follow links, so a symbolic link to a directory counts as a non-directory and
  // is skipped.
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      logger_.Warn("Unable to probe bind target:", base::PathErrno("lstat", source, errno).Message());
      return "";
    }
    missing = true;
  } else if (!S_ISDIR(st.st_mode)) {
    logger_.Warnf("Skipping non-directory bind target (%s)", source);
    return "";
  }
  std::lock_guard lock(fileShareLock_);
  auto shares = listShares(ctx, Selector(kRoleLabel, "file-share"));
  if (!shares.ok()) {
    logger_.Warn("Unable to list synchronization sessions for file share finding:", shares.error().Message());
    return "";
  }
  const ss::State* best = nullptr;
  for (const auto& s : *shares) {
    // Until a first cycle has succeeded, the VM copy may lack files that exist on the host.
    if (s.successfulCycles == 0) continue;
    const auto& alpha = s.session.alpha().path();
    if (!client::PathIsWithin(source, alpha)) continue;
    // With shares nested, the longest path is the closest one: for /src/app/x, a share of /src/app
    // wins over one of /src.
    if (!best || alpha.size() > best->session.alpha().path().size()) best = &s;
  }
  if (!best) return "";
  const std::string id = Label(*best, kIdentifierLabel);
  if (id.empty()) {
    logger_.Warnf("File sharing session (%s) found without file share identifier label", best->session.identifier());
    return "";
  }
  if (!client::IsValidFileShareIdentifier(id)) {
    logger_.Warnf("File sharing session (%s) found with invalid file share identifier: %s", best->session.identifier(), id);
    return "";
  }
  // For source /src/app/x and share /src this leaves "/app/x", then "app/x" once the slash is
  // stripped. The min keeps substr from throwing if the cleaned share path is longer than the
  // source.
  std::string relative = source.substr(std::min(source.size(), client::CleanPath(best->session.alpha().path()).size()));
  while (!relative.empty() && (relative.front() == '\\' || relative.front() == '/')) relative.erase(0, 1);
  for (auto& ch : relative)
    if (ch == '\\') ch = '/';
  // The folder is created only now that a share is known to cover it; a source outside all shares
  // leaves the host untouched.
  if (missing) {
    if (auto err = platform::MkdirAll(source, 0755)) {
      logger_.Warn("Unable to create bind mount source:", err.Message());
      return "";
    }
  }
  // Set only when a path is handed out, so finds that come back empty do not delay Delete.
  lastFindResponseTime_ = std::chrono::steady_clock::now();
  std::string root = client::ShareRoot(id, places_.sharesFolder);
  // For a source that is the shared folder itself the root is returned without a trailing slash.
  return relative.empty() ? root : root + "/" + relative;
}

// A default result leaves the mount unchanged. That is the outcome for other mount types, for
// binds that ask for "consistent", and when no share is found; only a source that cannot be made
// absolute is an error.
base::Result<proxy::RewriteMountResult> MountRewriter::RewriteMount(const base::Context&, const proxy::Mount& m) {
  if (m.Type != "bind" || m.Consistency == "consistent") return proxy::RewriteMountResult{};
  proxy::Mount copy = m;
  std::string source = copy.Source;
  if (!client::PathIsAbsolute(source)) {
    std::error_code ec;
    // A relative source is resolved against this process's current directory.
    auto absolute = std::filesystem::absolute(source, ec);
    if (ec) return base::Wrap(base::Error::New(ec.message()), "unable to normalize source path");
    source = absolute.string();
  }
  std::string found = FileShareFind ? FileShareFind(source) : "";
  if (found.empty()) return proxy::RewriteMountResult{};
  copy.Source = found;
  // Reported only for mounts really replaced; both hooks may be unset.
  if (RewritePerformed) RewritePerformed();
  return proxy::RewriteMountResult{copy, std::string(kSourceKindFileShare), true};
}

}  // namespace norvak::syncwright::filesharing
