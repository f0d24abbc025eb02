/*
 * Keeps the set of watched host directories in step with the containers' binds and the junctions
 * found under them. Add, Remove and the junction calls change a map under its lock and then queue
 * a request; the callback set up by Serve drains the queue and runs recomputeWatches once for the
 * lot. That compares the desired prefixes with the actual ones, starts the new watches, ends the
 * old ones and records the result. Locks are taken in the order recomputeM_, m_, junctionsM_, and
 * the watcher is asked to start or end watches with m_ released.
 */
#include "common/pkg/grpcfuse/volume/volume.h"

#include <algorithm>

#include "base/format.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/volume/log.h"
#include "platform/filepath.h"

namespace norvak::grpcfuse::volume {

namespace winfs = ::norvak::platform::winfs;

namespace {

// Whether a known junction still points where it did.
base::Error StillExists(const std::string& target, const std::string& junction) {
  auto a = platform::GetAttr(junction, nullptr, false);
  if (!a.ok()) return base::Wrap(a.error(), base::Sprintf("while inspecting junction from %s -> %s", target, junction));
  // Being able to inspect the junction is not enough: one made anew toward another directory must
  // be forgotten as well.
  if (a->extra.Junction != target)
    return base::Error::New(
        base::Sprintf("junction from %s -> %s now points from %s", target, junction, a->extra.Junction));
  if (auto t = platform::GetAttr(target, nullptr, false); !t.ok())
    return base::Wrap(t.error(), base::Sprintf("while inspecting junction target of %s -> %s", target, junction));
  return {};
}

}  // namespace

Prefixes::Prefixes(std::vector<std::string> list) {
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  for (auto& s : list) {
    if (!contains(s)) members_.push_back(std::move(s));
  }
  // Byte order is what the binary search in sub relies on.
  std::sort(members_.begin(), members_.end());
}

bool Prefixes::contains(const std::string& s) const {
  return std::any_of(members_.begin(), members_.end(), [&](const std::string& m) { return s.starts_with(m); });
}

Prefixes Prefixes::sub(const Prefixes& a, const Prefixes& b) {
  std::vector<std::string> out;
  for (const auto& m : a.members_) {
    if (!std::binary_search(b.members_.begin(), b.members_.end(), m)) out.push_back(m);
  }
  return Prefixes(std::move(out));
}

Server::Server(std::shared_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {
  std::tie(runCtx_, stopRun_) = base::WithCancel(base::Context::Background());
  watcher_->SetJunctionFollower([this](const std::string& p) { return follow(p); });
}

// Ending runCtx_ releases callers blocked in recomputeAndWait. The follower holds this, and the
// watcher is shared and may outlive the server, so it is taken back.
Server::~Server() {
  stopRun_();
  watcher_->SetJunctionFollower(nullptr);
}

// Cancelling comes first because the followers joined below run until this context ends. The
// recomputation and the followers use the Server, so a Serving must be destroyed before it.
Server::Serving::~Serving() {
  cancel_.Cancel();
  recompute_.Reset();
  events_.Join();
  sends_.Join();
  endWithServer_.Stop();
}

std::unique_ptr<Server::Serving> Server::Serve(const base::Context& parent) {
  auto serving = std::make_unique<Serving>();
  auto [ctx, cancel] = base::WithCancel(parent);
  serving->cancel_ = base::ScopedCancel(cancel);
  // The context thus ends with the caller's or with the server, whichever comes first.
  serving->endWithServer_ = base::AfterFunc(runCtx_, cancel);
  serving->events_ = watcher_->FollowEvents(ctx, *this);
  serving->sends_ = watcher_->FollowEventQueue(ctx, *this);
  serving->recompute_ = base::ChannelWatch(
      "grpcfuse-volume", ctx, {&recomputeWatchesNeeded_}, [this, ctx = ctx]() -> base::ChannelWatch::Next {
        if (ctx.IsDone()) return base::ChannelWatch::kEnd;
        // Every request waiting is served by one recomputation.
        std::vector<std::shared_ptr<base::Channel<bool>>> waiting;
        while (auto more = recomputeWatchesNeeded_.TryRecv()) waiting.push_back(*more);
        if (waiting.empty()) return base::ChannelWatch::kWait;
        // Runs after the queue is drained: each waiter changed its map before queueing, so this
        // run sees the change, and a later request stays queued for the next one.
        recomputeWatches();
        for (auto& w : waiting) {
          // Null comes from a junction change, for which nobody waits.
          if (w) w->TrySend(true);
        }
        return base::ChannelWatch::kWait;
      });
  return serving;
}

// Needs a live Serving to answer; without one it blocks until runCtx_ ends. The caller must have
// released m_, which the recomputation takes.
void Server::recomputeAndWait() {
  auto done = std::make_shared<base::Channel<bool>>(1);
  if (recomputeWatchesNeeded_.Send(done, runCtx_)) return;
  done->Recv(runCtx_).reset();
}

grpc::Status Server::Add(grpc::ServerContext*, const pb::AddRequest* req, pb::AddResponse* resp) {
  {
    std::lock_guard lock(m_);
    // A second Add for the same container replaces its volumes and does not merge them.
    adds_[{req->namespace_(), req->containerid()}] = *req;
  }
  recomputeAndWait();
  resp->set_status(pb::AddResponse::OK);
  return grpc::Status::OK;
}

grpc::Status Server::Remove(grpc::ServerContext*, const pb::RemoveRequest* req, pb::RemoveResponse* resp) {
  {
    std::lock_guard lock(m_);
    // An unknown container erases nothing and is still answered with OK.
    adds_.erase({req->namespace_(), req->containerid()});
  }
  recomputeAndWait();
  resp->set_status(pb::RemoveResponse::OK);
  return grpc::Status::OK;
}

grpc::Status Server::List(grpc::ServerContext*, const pb::ListRequest* req, pb::ListResponse* resp) {
  std::lock_guard lock(m_);
  for (const auto& [key, add] : adds_) {
    // An empty namespace in the request lists them all.
    if (!req->namespace_().empty() && key.first != req->namespace_()) continue;
    auto* e = resp->add_entries();
    e->set_namespace_(key.first);
    e->set_containerid(key.second);
    *e->mutable_volumes() = add.volumes();
  }
  return grpc::Status::OK;
}

// Refusals travel in the response's error field, while the gRPC status stays OK.
grpc::Status Server::Sync(grpc::ServerContext*, const pb::SyncRequest* req, pb::SyncResponse* resp) {
  const std::string& path = req->path();
  std::lock_guard lock(m_);
  bool bound = false;
  for (const auto& [_, add] : adds_) {
    for (const auto& b : add.volumes()) bound = bound || path.starts_with(b.hostpath());
  }
  if (!bound) {
    resp->set_error(base::Sprintf("unable to sync on %s because there is no active volume", path));
    return grpc::Status::OK;
  }
  if (!actual_.contains(path + "\\")) {
    resp->set_error(base::Sprintf("unable to sync on %s because there is no active watch", path));
    return grpc::Status::OK;
  }
  // No access rights are asked for, as only the attributes are read; without the backup flag a
  // directory could not be opened.
  auto h = winfs::CreateFile(platform::LongPath(path), 0, winfs::OPEN_EXISTING, winfs::FILE_FLAG_BACKUP_SEMANTICS);
  base::Result<winfs::FileInformation> fi = h.ok() ? winfs::GetFileInformationByHandle(**h) : base::Result<winfs::FileInformation>(h.error());
  if (!fi.ok()) {
    resp->set_error(base::Sprintf("unable to stat %s: %s", path, fi.error().Message()));
    return grpc::Status::OK;
  }
  std::string dir = path;
  // For a file the directory holding it is synced: C:\share\f becomes C:\share.
  if (!(fi->attributes & winfs::FILE_ATTRIBUTE_DIRECTORY)) dir = dir.substr(0, dir.find_last_of('\\'));
  if (base::Error err = watcher_->Sync(runCtx_, dir)) {
    Log().Errorf("unable to sync on %s: %v", path, err);
    resp->set_error(base::Sprintf("unable to sync on %s: %s", path, err.Message()));
  }
  return grpc::Status::OK;
}

pb::WatchDebugInfo Server::Get() {
  // Called directly and not through the queue, so the report needs no Serving. It must precede the
  // lock below, since it takes m_ itself.
  recomputeWatches();
  pb::WatchDebugInfo info = watcher_->GetDebugInfo();
  std::lock_guard lock(m_);
  for (auto& [_, w] : watches_) *info.add_watches() = w->GetDebugInfo();
  return info;
}

std::vector<std::shared_ptr<Watch>> Server::GetWatches() {
  std::lock_guard lock(m_);
  std::vector<std::shared_ptr<Watch>> out;
  for (auto& [_, w] : watches_) out.push_back(w);
  return out;
}

void Server::AddJunction(const std::string& target, const std::string& path) {
  {
    std::lock_guard lock(junctionsM_);
    if (!junctions_.count(path)) Log().Infof("junction add %s -> %s", target, path);
    junctions_[path] = target;
  }
  // Nobody waits: a recomputation already queued serves this one too.
  recomputeWatchesNeeded_.TrySend(nullptr);
}

void Server::RemoveJunction(const std::string& path) {
  {
    std::lock_guard lock(junctionsM_);
    auto it = junctions_.find(path);
    // A path that was never a junction costs no recomputation.
    if (it == junctions_.end()) return;
    Log().Infof("junction del %s -> %s", it->second, path);
    junctions_.erase(it);
  }
  recomputeWatchesNeeded_.TrySend(nullptr);
}

// The path itself comes first. With C:\share\j pointing to C:\target, C:\target\t also yields
// C:\share\j\t. The results are not followed through further junctions.
std::vector<std::string> Server::follow(const std::string& path) {
  std::lock_guard lock(junctionsM_);
  std::vector<std::string> out{path};
  for (const auto& [junction, target] : junctions_) {
    if (path.starts_with(target))
      out.push_back(::norvak::platform::WindowsJoin({junction, path.substr(target.size())}));
  }
  return out;
}

// The caller holds m_. Besides computing the set, this erases junctions that are stale or lie
// outside the binds.
Prefixes Server::desiredWatches() {
  std::vector<std::string> list;
  for (const auto& [_, add] : adds_) {
    for (const auto& b : add.volumes()) list.push_back(b.hostpath() + "\\");
  }
  // Taken before the junction targets join the list, so a junction is kept for lying under a bind,
  // not under another junction's target.
  Prefixes binds(list);
  std::lock_guard lock(junctionsM_);
  std::vector<std::string> forget;
  for (const auto& [junction, target] : junctions_) {
    if (base::Error err = StillExists(target, junction)) {
      Log().Infof("forgetting directory junction because %v", err);
      forget.push_back(junction);
    } else if (!binds.contains(junction)) {
      Log().Infof("forgetting directory junction %s -> %s because no volume includes %s", target, junction, junction);
      forget.push_back(junction);
    }
  }
  // Erased only now, as erasing inside the loop would invalidate its iterator.
  for (const auto& j : forget) junctions_.erase(j);
  for (const auto& [_, target] : junctions_) list.push_back(target);
  return Prefixes(std::move(list));
}

void Server::recomputeWatches() {
  // Held to the end, because m_ is released midway and a second run would otherwise start from the
  // same actual_.
  std::lock_guard serial(recomputeM_);
  Prefixes toAdd, toRemove, desired;
  std::vector<std::pair<std::string, std::shared_ptr<Watch>>> removed;
  {
    std::lock_guard lock(m_);
    desired = desiredWatches();
    toAdd = Prefixes::sub(desired, actual_);
    toRemove = Prefixes::sub(actual_, desired);
    for (const auto& p : toRemove.get()) {
      if (auto it = watches_.find(p); it != watches_.end()) removed.emplace_back(p, it->second);
    }
  }
  std::vector<std::pair<std::string, std::shared_ptr<Watch>>> added;
  // New watches start before old ones end, so a directory passing from one to the other is not
  // left unwatched in between.
  for (const auto& p : toAdd.get()) {
    auto w = watcher_->WatchPath(p);
    if (!w.ok()) {
      Log().Errorf("%s", w.error().Message());
      continue;
    }
    (*w)->Invalidate();
    added.emplace_back(p, *w);
  }
  for (auto& [p, w] : removed) {
    w->Unwatch();
    if (!desired.contains(p)) w->Invalidate();
  }
  std::lock_guard lock(m_);
  for (auto& [p, w] : added) watches_[p] = w;
  for (auto& [p, _] : removed) watches_.erase(p);
  // Built from the watches that exist, not from desired: a path that failed above stays missing
  // and is tried again by the next recomputation.
  std::vector<std::string> keys;
  for (const auto& [p, _] : watches_) keys.push_back(p);
  actual_ = Prefixes(std::move(keys));
}

}  // namespace norvak::grpcfuse::volume
