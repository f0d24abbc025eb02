/*
 * Keeps the VM's share storage and owns the agents that serve it. NewConduit prepares the storage
 * folder, migrates the ownership of shares already there, makes the two mounts and then builds the
 * conduit, whose constructor starts housekeeping on a task of its own. Each agent stream becomes a
 * served endpoint, kept in agents_ until its serving ends or Shutdown takes it out. The end of a
 * serving is reported by a call back that may come before the endpoint is stored, so agentsMu_
 * guards the map together with the set of early ends and the counter.
 */
#include "common/pkg/syncwright/conduit/conduit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/process.h"
#include "base/task.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/housekeeping/housekeeping.h"
#include "sync/pkg/identifier/identifier.h"
#include "sync/pkg/synchronization/endpoint/local/local.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::syncwright::conduit {
namespace {

namespace fs = std::filesystem;

// Runs an outside program, so success means that it exited without error; a program that ignores
// its arguments, such as "true", turns mounting into a no-op.
base::Error Mount(const std::string& program, const std::string& options, const std::string& source,
                  const std::string& target) {
  base::Command cmd(program, {"-t", "selfowner", "-o", options, source, target});
  return cmd.Run();
}

class conduit final : public Conduit {
 public:
  conduit(logger::ComponentLogger log, Paths paths) : logger_(std::move(log)), paths_(std::move(paths)) {
    // The context descends from Background, not from a caller, so housekeeping ends only through
    // shutdown_. Both must be set before the task starts, because its loop reads ctx_.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    shutdown_ = cancel;
    housekeeping_ = base::Task("syncwright-housekeeping", [this] {
      logger_.Info("performing initial housekeeping");
      sync::housekeeping::Housekeep();
      while (true) {
        // Waits for a day or for shutdown, whichever comes first: the timed context ends in both
        // cases, and ctx_ itself then tells which it was.
        auto [tctx, tcancel] = base::WithTimeout(ctx_, std::chrono::hours(24));
        tctx.Wait();
        tcancel();
        if (ctx_.IsDone()) return;
        logger_.Info("performing regular housekeeping");
        sync::housekeeping::Housekeep();
      }
    });
  }
  ~conduit() override { Shutdown(); }

  // The identifier becomes a path component as it stands, so it must have passed
  // IsValidFileShareIdentifier. The share's "root" is not made here; MigrateOwnership and the root
  // resolver both allow for its absence.
  base::Error ProvisionFileShareStorage(const std::string& id) override {
    logger_.Infof("provisioning file share storage for %s", id);
    std::string path = paths_.storage + "/" + id;
    // A folder that is already there counts as provisioned, so the host may repeat the request.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Errno(errno);
    return {};
  }

  base::Error RemoveFileShareStorage(const std::string& id) override {
    logger_.Infof("removing file share storage for %s", id);
    // remove_all reports no error for a path that does not exist, so a repeated removal succeeds
    // too.
    std::error_code ec;
    fs::remove_all(paths_.storage + "/" + id, ec);
    return ec ? base::Errno(ec.value()) : base::Error{};
  }

  base::Error RemoveSyncwrightBetaMetadataCache(const std::string& sessionID) override {
    logger_.Infof("removing beta endpoint metadata cache for %s", sessionID);
    std::error_code ec;
    fs::remove_all(paths_.dataDirectory + "/caches/" + sessionID + "_beta", ec);
    return ec ? base::Errno(ec.value()) : base::Error{};
  }

  // Cancelling comes before the join, or the join could wait out the rest of the 24 hours. The
  // destructor calls this again after an explicit Shutdown, so each step has to bear a second run.
  void Shutdown() override {
    shutdown_();
    housekeeping_.Join();
    StopAgents();
  }

  // Ends every agent's serving; an ending serving's call back still finds the conduit.
  void StopAgents() {
    // The endpoints are moved out under the lock and destroyed after it is released. Destroying
    // one waits for its serving, whose call back takes agentsMu_; holding the mutex meanwhile
    // would deadlock.
    std::map<uint64_t, std::unique_ptr<sync::endpoint::remote::ServedEndpoint>> agents;
    {
      std::lock_guard lock(agentsMu_);
      agents.swap(agents_);
    }
    agents.clear();  // each ends its serving and waits for it
  }

  // Answers with the first check that fails. The version must match exactly: with an engine at
  // 0.18.0, a request for 0.17.0 is refused.
  base::Error ValidateAgentRequest(const std::string& version, const std::string& mode, const std::string& sessionID) override {
    if (version != sync::syncwright::Version()) return base::Error::New("unsupported version");
    if (mode != "synchronizer") return base::Error::New("unsupported mode");
    if (!sync::identifier::IsValid(sessionID)) return base::Error::New("invalid session identifier");
    return {};
  }

  // Success means that the serving has started, not that it is over; a later failure reaches only
  // the log, through the call back.
  base::Error SpawnAndServeAgent(const base::Context&, std::unique_ptr<sync::endpoint::remote::Connection> stream,
                                 const std::string&, const std::string& mode, const std::string& sessionID) override {
    logger_.Infof("spawning agent for %s", sessionID);
    auto engineLogger = NewAdapterLogger(logger_).Sublogger(sync::identifier::Truncated(sessionID));
    if (mode != "synchronizer") {
      stream->Close().IgnoreError();  // the mode is refused: that is the error
      return base::Errorf("invalid mode: %s", mode);
    }
    // The host names the root of a share it provisioned; no other folder of the VM is served.
    auto resolve = [this](const std::string& root) -> base::Result<std::string> {
      // The size test keeps the prefix and suffix from sharing a slash and leaves at least one
      // character between them. For "/run/syncwright-file-shares/<id>/../../root" that middle part
      // is "<id>/../..", which is no identifier, so the path is refused.
      const std::string prefix = paths_.sharesMount + "/";
      const std::string suffix = "/root";
      if (root.size() > prefix.size() + suffix.size() && root.starts_with(prefix) && root.ends_with(suffix)) {
        std::string id = root.substr(prefix.size(), root.size() - prefix.size() - suffix.size());
        struct stat st {};
        // Provisioned means that the folder exists in storage; the root returned to the endpoint
        // is still the path under sharesMount.
        if (IsValidFileShareIdentifier(id) && ::stat((paths_.storage + "/" + id).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          return root;
      }
      return base::Error::New("root is not the root of a provisioned file share");
    };
    // The serving waits on the event loop between requests; the conduit owns it until it ends.
    uint64_t id;
    {
      // The number is drawn before the serving starts because the call back captures it and may
      // run at once.
      std::lock_guard lock(agentsMu_);
      id = nextAgent_++;
    }
    auto served = sync::endpoint::remote::ServeEndpointOnLoop(
        engineLogger, std::move(stream), resolve, sync::endpoint::local::NewEndpoint,
        [this, id, log = logger_, sessionID](base::Error err) {
          if (err) log.Errorf("serving the agent of session %s: %v", sessionID, err);
          // Declared before the lock so that it is destroyed after it: the endpoint's destructor
          // then runs with agentsMu_ free.
          std::unique_ptr<sync::endpoint::remote::ServedEndpoint> ended;
          std::lock_guard lock(agentsMu_);
          if (auto it = agents_.find(id); it != agents_.end()) {
            ended = std::move(it->second);
            agents_.erase(it);
          } else {
            // No entry means that the endpoint is not stored yet, or that StopAgents has already
            // taken it.
            endedEarly_.insert(id);
          }
        });
    if (!served.ok()) return served.error();
    std::lock_guard lock(agentsMu_);
    // If the call back was here first, its mark is erased and the endpoint is dropped on return;
    // storing it would leave an ended agent in the map until shutdown.
    if (endedEarly_.erase(id) == 0) agents_.emplace(id, std::move(*served));
    return {};
  }

 private:
  logger::ComponentLogger logger_;
  Paths paths_;
  base::Context ctx_;
  base::CancelFunc shutdown_;
  base::Task housekeeping_;
  std::mutex agentsMu_;
  std::map<uint64_t, std::unique_ptr<sync::endpoint::remote::ServedEndpoint>> agents_;
  std::set<uint64_t> endedEarly_;  // ended before their owner was stored
  // Numbers are not reused, so a late call back cannot remove another agent's entry.
  uint64_t nextAgent_ = 0;
};

}  // namespace

bool IsValidFileShareIdentifier(std::string_view id) { return sync::identifier::IsValid(id) && id.starts_with("fshr"); }

base::Error MigrateOwnership(const std::string& shareStorage, uint32_t uid, uint32_t gid) {
  std::string root = shareStorage + "/root";
  struct stat st {};
  // lstat looks at the entry itself, so a "root" that is a symbolic link is refused below as not a
  // directory.
  if (::lstat(root.c_str(), &st) != 0) {
    // A share that was provisioned but has no root yet has nothing to migrate.
    if (errno == ENOENT) return {};
    return base::Wrap(base::Errno(errno), "unable to query file share root metadata");
  }
  if (!S_ISDIR(st.st_mode)) return base::Error::New("file share root is not a directory");
  // Both numbers must match: a root at 987:0 is walked again when 987:987 is wanted.
  if (st.st_uid == uid && st.st_gid == gid) return {};
  // lchown changes a link itself, so the walk alters no file outside the share and does not fail
  // on a dangling link.
  auto set = [&](const std::string& path) -> base::Error {
    if (::lchown(path.c_str(), uid, gid) != 0)
      return base::Errorf("unable to set path ownership (%s): %w", path, base::Errno(errno));
    return {};
  };
  std::error_code ec;
  // An unreadable directory is not entered and does not stop the walk.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (auto err = set(it->path().string())) return err;
  // The root last: it is what says the walk is done, so a walk cut short by a crash is
  // walked again at the next start.
  return set(root);
}

base::Result<std::unique_ptr<Conduit>> NewConduit(logger::ComponentLogger log, Paths paths) {
  // In place before the conduit's constructor starts housekeeping.
  sync::filesystem::SetDataDirectory(paths.dataDirectory);
  std::error_code ec;
  fs::create_directories(paths.storage, ec);
  if (ec) return base::Wrap(base::Errno(ec.value()), "unable to create file share storage");
  ::chmod(paths.storage.c_str(), 0755);
  // Migration is best effort: a failed listing or a share that cannot be migrated is logged, and
  // start-up goes on with the others.
  auto contents = sync::filesystem::DirectoryContentsByPath(paths.storage);
  if (!contents.ok()) {
    log.Warnf("unable to list file share storage contents: %v", contents.error());
  } else {
    for (const auto& m : *contents) {
      if (!IsValidFileShareIdentifier(m.Name)) continue;
      std::string path = paths.storage + "/" + m.Name;
      if (auto err = MigrateOwnership(path, paths.ownerID, paths.groupID))
        log.Warnf("unable to migrate file share storage (%s) ownership: %v", path, err);
    }
  }
  // The order is fixed, since the second mount takes the first one's target as its source.
  // Ownership is migrated above, before either exists.
  if (auto err = Mount(paths.mountProgram, "nosuid,nodev,mark", paths.storage, paths.markMount))
    return base::Wrap(err, "unable to create selfowner mark mount");
  if (auto err = Mount(paths.mountProgram, "nosuid,nodev", paths.markMount, paths.sharesMount))
    return base::Wrap(err, "unable to create selfowner mount");
  return std::unique_ptr<Conduit>(std::make_unique<conduit>(std::move(log), std::move(paths)));
}

}  // namespace norvak::syncwright::conduit
