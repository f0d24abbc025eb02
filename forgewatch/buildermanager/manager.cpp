/*
 * Keeps a table of builders and their nodes in step with the builder store and the engines, and
 * tells subscribers what changed. A reload reads the store, compares it with the rows held, sends
 * "update" and "delete" events, and starts background tasks that connect to running nodes and then
 * measure their storage. File events, engine events, context switches and a periodic tick lead to
 * a reload on one scheduler thread. GetClients waits for a row's node load and hands out counted
 * references to its connections. Locks are taken in the order loadMu, mu_, row mu, and reload
 * expects mu_ to be held.
 */
#include "forgewatch/buildermanager/manager.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "buildplugin/store/storeutil/storeutil.h"
#include "buildplugin/util/confutil/confutil.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "cli/command/cli.h"
#include "cli/context/norvak/endpoint.h"
#include "engineclient/api/types/ocispec/ocispec.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"
#include "forgewatch/version/version.h"

namespace norvak::forgewatch::buildermanager {

namespace {

using logger::Log;
namespace builder = buildplugin::builder;
namespace storeutil = buildplugin::store::storeutil;

constexpr auto kLoadTimeout = std::chrono::seconds(20);
// A storage summary older than this is measured again at the next load of the node states, which
// the tick brings about when nothing else does.
constexpr auto kStorageMaxAge = std::chrono::minutes(15);
constexpr auto kTick = std::chrono::minutes(15);
// Counted from the latest trigger: triggers at 0 and 300 ms give one reload at 800 ms.
constexpr auto kDebounce = std::chrono::milliseconds(500);

// A zero time becomes an empty value, so a builder without recorded activity does not show the
// year 1970.
base::timefield::Time timeOf(base::Time t) {
  if (base::UnixNano(t) == 0) return {};
  return {t};
}

// The engine endpoint of the context named name, a socket link resolved to its target.
std::string norvakEndpoint(const std::vector<cli::context::store::Metadata>& contexts, const std::string& name) {
  // An unknown context or one without a usable endpoint gives an empty string. Links are resolved
  // because GetLocalStatePaths compares endpoints as text, and two contexts may reach one socket
  // by different paths.
  for (const auto& c : contexts) {
    if (c.Name != name) continue;
    auto ep = cli::context::norvak::EndpointFromContext(c);
    if (!ep.ok()) return "";
    const std::string host = ep->Host;
    if (!host.starts_with("unix://")) return host;
    std::error_code ec;
    const std::filesystem::path p = host.substr(7);
    if (!std::filesystem::is_symlink(p, ec)) return host;
    auto target = std::filesystem::read_symlink(p, ec);
    if (ec) return host;
    // A relative target counts from the link's own folder: /var/run/e.sock pointing to
    // ../lib/e.sock becomes /var/lib/e.sock.
    if (target.is_relative()) target = p.parent_path() / target;
    return "unix://" + target.lexically_normal().string();
  }
  return "";
}

bool isSSH(const std::string& endpoint) { return endpoint.starts_with("ssh://"); }

// Why a builder is not followed: engines reached over SSH.
std::optional<std::string> skipSSHEndpoint(const buildplugin::store::NodeGroup& ng, const BuilderBaseInfo& base,
                                           const std::vector<cli::context::store::Metadata>& contexts) {
  if (base.Driver == "norvak") {
    if (isSSH(base.NorvakEndpoint)) return "Norvak context using an SSH endpoint is not supported at the moment.";
    return std::nullopt;
  }
  // Without nodes the loop below would find nothing to object to and report the builder as reached
  // over SSH.
  if (ng.Nodes.empty()) return std::nullopt;
  // One node reached in another way is enough to follow the builder. A node's endpoint may be an
  // address or the name of a context, so both readings are tried.
  for (const auto& n : ng.Nodes) {
    if (!isSSH(n.Endpoint) && !isSSH(norvakEndpoint(contexts, n.Endpoint))) return std::nullopt;
  }
  return "SSH endpoint is not supported at the moment.";
}

std::vector<PruneRule> rulesOf(const std::vector<buildengine::client::PruneInfo>& p) {
  std::vector<PruneRule> out;
  for (const auto& r : p) {
    out.push_back({r.All, r.Filter, r.KeepDuration.count(), r.ReservedSpace, r.MaxUsedSpace, r.MinFreeSpace});
  }
  return out;
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& ndDialMeta() {
  static const std::map<std::string, std::vector<std::string>> meta = {
      {"User-Agent", {"kilnview/" + std::string(version::Version) + " " + std::string(version::Runtime) + " windows/amd64"}},
      {"X-Norvak-Desktop-idle", {"background"}},
  };
  return meta;
}

// Keeps the order of its input, which matters to GetClients: the first entry becomes the node's
// default platform.
std::vector<std::string> platformsToStrings(const std::vector<buildplugin::util::platformutil::Platform>& p) {
  std::vector<std::string> out;
  out.reserve(p.size());
  for (const auto& x : p) {
    out.push_back(buildplugin::util::platformutil::Key(engineclient::api::types::ocispec::Normalize(x)));
  }
  return out;
}

// Returns whether anything changed. A base that carries an error has no nodes, so every state and
// connection of the row goes with it. reload calls this with mu_ held, so base can be read under
// either mu_ or the row's own lock.
bool Manager::builderInfo::setBase(BuilderBaseInfo b) {
  std::lock_guard l(mu);
  if (b == base) return false;
  base = std::move(b);
  std::set<std::string> names;
  for (const auto& n : base.Nodes) names.insert(n.Name);
  for (auto it = state.begin(); it != state.end();) {
    if (names.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second.client) it->second.client->Close().IgnoreError();  // the node is gone
    it = state.erase(it);
  }
  for (auto it = storage.begin(); it != storage.end();) it = names.count(it->first) ? std::next(it) : storage.erase(it);
  return true;
}

// Returns whether the state was new or different; the row then owns the reference in s.client. On
// false the passed state is dropped without closing its client, which is left to the caller.
bool Manager::builderInfo::setState(const std::string& node, CraftmillNode s) {
  std::lock_guard l(mu);
  auto it = state.find(node);
  if (it == state.end()) {
    state.emplace(node, std::move(s));
    return true;
  }
  if (it->second == s) return false;
  if (it->second.client) it->second.client->Close().IgnoreError();  // replaced by the new state's
  it->second = std::move(s);
  return true;
}

Manager::Manager(std::shared_ptr<norvakcli::Ref> ref) : ref_(std::move(ref)) {}

// The order matters: event sources go first, then the scheduler, whose reloads start tasks, then
// the tasks. mu_ is taken only after that, because the scheduler and the tasks take it too.
Manager::~Manager() {
  watcher_.reset();  // its events use this manager
  {
    std::lock_guard l(timerMu_);
    stopping_ = true;
  }
  timerCv_.notify_all();
  // Not joinable when New failed before it started the thread.
  if (scheduler_.joinable()) scheduler_.join();
  tasks_.Stop();
  std::lock_guard l(mu_);
  for (auto& [name, row] : builders_) {
    for (auto& [n, s] : row->state) {
      if (s.client) s.client->Close().IgnoreError();  // the process is ending
    }
  }
}

base::Result<std::shared_ptr<Manager>> Manager::New(std::shared_ptr<norvakcli::Ref> ref) {
  std::shared_ptr<Manager> m(new Manager(std::move(ref)));
  // Subscribed before the table is first read: a switch of the command-line context made
  // meanwhile, or as soon as New has returned, would otherwise reach no one.
  auto switches = m->ref_->Subscribe();
  auto failed = [&switches](base::Error err) {
    switches->Close();
    return err;
  };
  {
    // reload expects the caller to hold this lock.
    std::lock_guard l(m->mu_);
    if (auto err = m->reload(base::Context::Background())) return failed(err);
  }
  if (auto err = m->setupWatchers()) return failed(err);
  // The thread and the tasks get a plain pointer; a shared one would keep the manager alive, and
  // the destructor that ends them would not run.
  m->scheduler_ = std::thread([p = m.get()] { p->scheduler(); });
  m->tasks_.Go("norvak events", [p = m.get()](const base::Context& ctx) { p->listenNorvakEvents(ctx); });
  // A switch of the command-line context reloads the table.
  m->tasks_.Go("builder context follower", [p = m.get(), ch = std::move(switches)](const base::Context& ctx) {
    // The value received is not looked at; its arrival is the signal.
    bool v = false;
    while (ch->Receive(ctx, v) == pubsub::Channel<bool>::Recv::Value) p->ScheduleReload();
    ch->Close();
  });
  return m;
}

base::Error Manager::setupWatchers() {
  storeDir_ = buildplugin::util::confutil::NewConfig(ref_->CLI().get()).Dir();
  std::error_code ec;
  // A first start finds no store yet: its folders are made so that the first builder shows.
  std::filesystem::create_directories(storeDir_ + "/instances", ec);
  if (ec) return base::Error::New("creating " + storeDir_ + "/instances: " + ec.message());
  {
    std::ifstream in(storeDir_ + "/current", std::ios::binary);
    // Kept for onStoreEvent, which compares against it so that a rewrite with the same content
    // causes no reload. It is filled before the watcher exists, as events may come as soon as a
    // folder is added.
    lastCurrent_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto w = fswatch::Watcher::New([this](const fswatch::Event& e) { onStoreEvent(e); },
                                 [](const base::Error& err) {
                                   Log().Errorf("%v", err.Wrap("builder fsevent error"));
                                 });
  if (!w.ok()) return w.error();
  if (auto err = (*w)->Add(storeDir_)) return err;
  if (auto err = (*w)->Add(storeDir_ + "/instances")) return err;
  watcher_ = std::move(*w);
  return {};
}

void Manager::onStoreEvent(const fswatch::Event& e) {
  // Leaves the path within the store: with the store at /cfg/store, /cfg/store/instances/b1
  // becomes instances/b1.
  std::string rel = e.Name.starts_with(storeDir_) ? e.Name.substr(storeDir_.size()) : e.Name;
  while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
  // Indexed by the operation's number, so the order must follow fswatch::Op.
  static const char* ops[] = {"CREATE", "WRITE", "REMOVE", "RENAME", "CHMOD"};
  Log().Debugf("builder fsevent received: %s %s", ops[static_cast<int>(e.Op)], rel);
  // Creation and renaming count as a new default; a plain write is not acted on.
  if ((e.Op == fswatch::Op::Create || e.Op == fswatch::Op::Rename) && rel == "current") {
    std::ifstream in(e.Name, std::ios::binary);
    if (!in) return;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes == lastCurrent_) return;
    lastCurrent_ = bytes;
    ScheduleReload();
    Log().Info("builder fsevent: default updated");
    return;
  }
  // Temporary files are passed over; the event for an instance's final name brings the reload.
  if ((e.Op == fswatch::Op::Create || e.Op == fswatch::Op::Rename || e.Op == fswatch::Op::Remove) &&
      rel.starts_with("instances") && !rel.starts_with("instances/.tmp-")) {
    Log().Info("builder fsevent: instance updated");
    ScheduleReload();
  }
}

// Moves the deadline back with each call, so a burst of changes ends in one reload. It takes only
// timerMu_ and does not wait for a reload under way.
void Manager::ScheduleReload() {
  std::lock_guard l(timerMu_);
  reloadAt_ = std::chrono::steady_clock::now() + kDebounce;
  wakes_++;
  timerCv_.notify_all();
}

// The reload timer and the 15-minute tick; a call while a reload runs gives one more after it.
void Manager::scheduler() {
  auto nextTick = std::chrono::steady_clock::now() + kTick;
  std::unique_lock l(timerMu_);
  while (!stopping_) {
    const auto until = reloadAt_ ? std::min(*reloadAt_, nextTick) : nextTick;
    // A changed count tells a moved deadline from a spurious wake-up: the wait ends early and the
    // loop works out the new time.
    const uint64_t seen = wakes_;
    timerCv_.wait_until(l, until, [&] { return stopping_ || wakes_ != seen; });
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      nextTick = now + kTick;
      // A reload already pending covers the tick as well.
      if (!reloadAt_) reloadAt_ = now;
    }
    if (!reloadAt_ || now < *reloadAt_) continue;
    // Cleared before the reload and not after it, or a request made while the reload runs would be
    // wiped out.
    reloadAt_.reset();
    // A reload can take many seconds; ScheduleReload and the destructor need this lock meanwhile.
    l.unlock();
    {
      std::lock_guard ml(mu_);
      reload(base::Context::Background()).IgnoreError();  // the next trigger tries again
    }
    l.lock();
  }
}

// Copies the row, so receivers see it as it was at this moment. It locks row.mu itself, so the
// caller must not hold it.
EventPtr Manager::event(const std::string& type, builderInfo& row) {
  std::lock_guard l(row.mu);
  auto e = std::make_shared<BuilderEvent>();
  e->Type = type;
  e->Builder = row.base;
  e->State = row.state;
  e->Storage = row.storage;
  return e;
}

// Needs mu_ held. An error from the store or the context list returns before the table is touched,
// so the old rows stay; a single builder that fails to load only gets its Error set.
base::Error Manager::reload(const base::Context& ctx) {
  auto cli = ref_->CLI();
  std::vector<std::shared_ptr<builder::Builder>> list;
  // Stands when the store names no current instance.
  std::string defaultName = "default";
  {
    auto st = storeutil::GetStore(*cli);
    if (!st.ok()) return st.error();
    auto& [txn, release] = *st;
    auto builders = builder::GetBuilders(*cli, *txn);
    if (!builders.ok()) {
      release();
      return builders.error();
    }
    list = std::move(*builders);
    auto cur = storeutil::GetCurrentInstance(*txn, *cli);
    release();
    if (!cur.ok()) return cur.error();
    if (*cur) defaultName = (*cur)->Name;
  }
  auto contexts = cli->ContextStore()->List();
  if (!contexts.ok()) return contexts.error();

  // Sized before the readers start: each writes to its own element, and the vector must not move
  // under them.
  std::vector<BuilderBaseInfo> bases(list.size());
  {
    // All readers share this one deadline, so several unreachable builders together cost 20
    // seconds, not 20 each.
    auto [lctx, cancel] = base::WithTimeout(ctx, kLoadTimeout);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < list.size(); i++) {
      const auto& ng = *list[i]->NodeGroup();
      BuilderBaseInfo& b = bases[i];
      b.Name = ng.Name;
      b.Driver = ng.Driver.empty() ? "norvak" : ng.Driver;
      b.LastActivity = timeOf(ng.LastActivity);
      if (b.Driver == "norvak") b.NorvakEndpoint = norvakEndpoint(*contexts, b.Name);
      if (auto reason = skipSSHEndpoint(ng, b, *contexts)) {
        Log().Warnf("skip listening builder %s: %s", b.Name, *reason);
        // The builder stays in the table with the reason as its error and without nodes.
        b.Error = *reason;
        continue;
      }
      readers.emplace_back([&, i, lctx = lctx] {
        auto nodes = list[i]->LoadNodes(lctx, {builder::WithDialMeta(ndDialMeta())});
        if (!nodes.ok()) {
          bases[i].Error = nodes.error().Message();
          return;
        }
        for (const auto& n : *nodes) {
          Node out;
          out.Name = n.node.Name;
          if (n.Driver) out.Driver = n.Driver->driver().Factory()->Name();
          out.EndpointAddr = n.node.Endpoint;
          out.CraftmillFlags = n.node.CraftmilldFlags;
          out.DriverOpts = n.node.DriverOpts;
          out.Platforms = platformsToStrings(n.node.Platforms);
          bases[i].Nodes.push_back(std::move(out));
        }
        // The bases are compared as a whole; nodes that merely arrive in another order must not
        // look like a change.
        std::sort(bases[i].Nodes.begin(), bases[i].Nodes.end(),
                  [](const Node& a, const Node& b) { return a.Name < b.Name; });
      });
    }
    for (auto& t : readers) t.join();
    cancel();
  }

  std::map<std::string, RowPtr> next;
  for (size_t i = 0; i < list.size(); i++) {
    BuilderBaseInfo b = bases[i];
    // Set before the comparison, so a switch of the default alone brings an update for both the
    // old and the new one.
    b.IsDefault = b.Name == defaultName;
    RowPtr row;
    bool changed;
    if (auto it = builders_.find(b.Name); it != builders_.end()) {
      row = it->second;
      changed = row->setBase(b);
      if (changed) row->builder = list[i];  // its next load asked for below
    } else {
      row = std::make_shared<builderInfo>();
      row->builder = list[i];
      row->setBase(b);
      changed = true;
    }
    if (changed) ps_->Send(event("update", *row));
    next[b.Name] = row;
  }
  for (auto& [name, row] : builders_) {
    if (next.count(name)) continue;
    // Sent before the states are cleared, so the event still shows the last ones, and before
    // row->mu is taken, which event() locks itself.
    ps_->Send(event("delete", *row));
    std::lock_guard l(row->mu);
    for (auto& [n, s] : row->state) {
      if (s.client) s.client->Close().IgnoreError();  // the builder is gone
    }
    row->state.clear();
  }
  builders_ = std::move(next);
  for (auto& [name, row] : builders_) {
    if (!row->base.Error.empty()) continue;
    // Marks the node states as out of date even if the base is unchanged, since a node may have
    // started or stopped.
    row->wanted.fetch_add(1);
    tasks_.Go("builder node states", [this, row](const base::Context& tctx) {
      auto [lctx, cancel] = base::WithTimeout(tctx, kLoadTimeout);
      loadState(lctx, row).IgnoreError();  // kept in the row's loadErr for GetClients
      cancel();
    });
  }
  return {};
}

// Runs one load per row at a time and lets callers share the result. If three reloads raise wanted
// from 4 to 7 during a load, the next caller loads once for 7, and those after it find loaded at 7
// and return the same outcome. An error is kept likewise until a reload raises wanted again.
base::Error Manager::loadState(const base::Context& ctx, const RowPtr& row) {
  std::lock_guard l(row->loadMu);
  // Read before loading, so a request that comes in during the load leaves loaded behind and leads
  // to another.
  const uint64_t wanted = row->wanted.load();
  if (row->loaded != wanted) {
    row->loadErr = loadStateOnce(ctx, row);
    row->loaded = wanted;
  }
  return row->loadErr;
}

base::Error Manager::loadStateOnce(const base::Context& ctx, const RowPtr& row) {
  std::shared_ptr<builder::Builder> b;
  {
    std::lock_guard l(mu_);  // a reload replaces it
    b = row->builder;
  }
  auto nodes = b->LoadNodes(ctx, {builder::WithData(), builder::WithDialMeta(ndDialMeta())});
  if (!nodes.ok()) return nodes.error();
  // Asked of the engines before the manager's lock is taken, which every request waits for.
  std::map<std::string, std::vector<std::string>> workerIDs;
  for (const auto& n : *nodes) {
    const bool running = n.Driver && n.DriverInfo && n.DriverInfo->Status == buildplugin::driver::Status::Running;
    workerIDs[n.node.Name] = running ? EngineWorkerIDs(ctx, ref_->CLI(), n.Driver->driver().IsTavroDriver(), n.node.Name, n.IDs)
                                     : n.IDs;
  }
  std::lock_guard l(mu_);
  auto it = builders_.find(row->base.Name);
  // The builder may have been removed or its row replaced while the engines were asked.
  // Connections opened for such a row would have no one to close them, so the load is dropped.
  if (it == builders_.end() || it->second != row) return {};
  bool due = false;
  std::set<std::string> seen;
  for (const auto& n : *nodes) {
    CraftmillNode s;
    if (n.DriverInfo) s.Status = statusText(static_cast<int>(n.DriverInfo->Status));
    s.Platforms = platformsToStrings(n.Platforms);
    s.Version = n.Version;
    s.GCPolicy = rulesOf(n.GCPolicy);
    s.WorkerIDs = workerIDs[n.node.Name];
    if (n.Err) s.Err = n.Err.Message();
    // Stands for nodes that are not running; a running one is asked below.
    s.IsHistoryAPI = true;
    if (n.Driver && n.DriverInfo && n.DriverInfo->Status == buildplugin::driver::Status::Running) {
      auto c = n.Driver->Client(ctx);
      if (!c.ok()) continue;  // a running node without a client is left out of this load
      auto features = n.Driver->driver().Features(ctx);
      s.IsMultiPlatform = features["Multi-platform build"];
      s.IsHistoryAPI = n.Driver->HistoryAPISupported(ctx);
      s.client = std::make_shared<SharedClient>(*c);
    }
    // Kept aside because s is moved from in the next call, and an unused connection must still be
    // closed.
    auto fresh = s.client;
    if (row->setState(n.node.Name, std::move(s))) {
      due = true;
    } else if (fresh) {
      fresh->Close().IgnoreError();  // an equal state keeps its own connection
    }
    seen.insert(n.node.Name);
  }
  // Gathered under the row's lock and started after it, for nodes whose storage was never measured
  // or is too old.
  std::vector<std::pair<std::string, std::shared_ptr<SharedClient>>> refresh;
  {
    std::lock_guard rl(row->mu);
    for (auto sit = row->state.begin(); sit != row->state.end();) {
      if (seen.count(sit->first)) {
        ++sit;
        continue;
      }
      if (sit->second.client) sit->second.client->Close().IgnoreError();  // the node is gone
      sit = row->state.erase(sit);
      due = true;
    }
    const auto now = base::Now();
    for (const auto& [name, s] : row->state) {
      if (!s.client) continue;
      auto st = row->storage.find(name);
      if (st == row->storage.end() || st->second.LastLoad.IsZero() || now - *st->second.LastLoad.t > kStorageMaxAge) {
        refresh.emplace_back(name, s.client);
      }
    }
  }
  for (auto& [name, sc] : refresh) {
    // A reference of its own keeps the connection open for the query, even if a reload drops the
    // node's state meanwhile.
    auto ref = sc->Client();
    if (!ref.ok()) continue;
    tasks_.Go("node storage", [this, row, name = name, ref = *ref](const base::Context& tctx) {
      loadStorage(tctx, row, name, ref->client(), false).IgnoreError();  // kept as the summary's Err
      ref->Close().IgnoreError();  // the connection stays the node state's
    });
  }
  // One update covers the whole load, however many nodes changed.
  if (due) ps_->Send(event("update", *row));
  return {};
}

// A failed query is not an error here: it is stored and returned as a summary with Err set. An
// empty optional means the figures are the same as before; an error means the builder is no longer
// in the table.
base::Result<std::optional<StorageInfo>> Manager::loadStorage(const base::Context& ctx, const RowPtr& row,
                                                              const std::string& node, const BuildClient& client,
                                                              bool force) {
  auto [qctx, cancel] = base::WithTimeout(ctx, kLoadTimeout);
  std::lock_guard l(mu_);
  auto it = builders_.find(row->base.Name);
  if (it == builders_.end()) {
    cancel();
    return base::Error::New("builder " + row->base.Name + " not found");
  }
  StorageInfo info;
  auto du = client->DiskUsage(qctx);
  cancel();
  if (!du.ok()) {
    Log().Errorf("%v", du.error().Wrap("failed to load storage for " + node));
    info.Err = du.error().Message();
  } else {
    // Set even when there are no records, so an empty cache can be told from a failed query, which
    // leaves it unset.
    info.ByType.emplace();
    for (const auto& r : *du) {
      // The sums overlap: a record of size 10 that is in use and shared adds 10 to Total, to InUse
      // and to Shared.
      info.Total += r.Size;
      if (r.InUse) info.InUse += r.Size;
      if (r.Shared) info.Shared += r.Size;
      (*info.ByType)[r.RecordType] += r.Size;
    }
  }
  {
    std::lock_guard rl(row->mu);
    // Equal figures are neither stored nor announced, and LastLoad keeps its old time; force skips
    // the comparison.
    if (auto st = row->storage.find(node); !force && st != row->storage.end() && st->second.Total == info.Total &&
                                           st->second.InUse == info.InUse && st->second.Shared == info.Shared &&
                                           st->second.Err == info.Err && st->second.ByType == info.ByType) {
      return std::optional<StorageInfo>{};
    }
    info.LastLoad = {base::Now()};
    row->storage[node] = info;
  }
  ps_->Send(event("update", *row));
  return std::optional<StorageInfo>(info);
}

base::Error Manager::Listen(const base::Context& ctx, const api::JSONCallback& cb, bool noCache) {
  return ListenEvents(ctx, [&cb](const EventPtr& e) -> base::Error {
    auto json = base::json::Marshal(*e);
    if (!json.ok()) return json.error();
    return cb(*json);
  }, noCache);
}

// Passes on the present table as updates, then each change, until the callback fails, the context
// ends or the channel closes; only the last of these returns no error.
base::Error Manager::ListenEvents(const base::Context& ctx, const std::function<base::Error(const EventPtr&)>& cb,
                                  bool noCache) {
  std::vector<EventPtr> snapshot;
  std::shared_ptr<pubsub::Channel<EventPtr>> ch;
  {
    // Events are sent with mu_ held, so taking the snapshot and subscribing under it leaves no gap
    // and no change seen twice.
    std::lock_guard l(mu_);
    if (noCache) {
      if (auto err = reload(ctx)) return err;
    }
    for (auto& [name, row] : builders_) snapshot.push_back(event("update", *row));
    ch = ps_->Subscribe();
  }
  struct closer {
    std::shared_ptr<pubsub::Channel<EventPtr>> ch;
    ~closer() { ch->Close(); }
  } close{ch};
  // The callbacks run without the lock, so a slow listener does not hold up the table.
  for (const auto& e : snapshot) {
    if (auto err = cb(e)) return err;
  }
  for (;;) {
    EventPtr e;
    switch (ch->Receive(ctx, e)) {
      case pubsub::Channel<EventPtr>::Recv::Closed: return {};
      case pubsub::Channel<EventPtr>::Recv::Done: return ctx.Err();
      case pubsub::Channel<EventPtr>::Recv::Value:
        if (auto err = cb(e)) return err;
    }
  }
}

// Gives one callback per node; no reference is taken until a callback is called, and a node
// without a connection fails only then.
base::Result<std::map<std::string, GetClientCb>> Manager::GetClients(const base::Context& ctx,
                                                                    const std::string& name) {
  RowPtr row;
  {
    std::lock_guard l(mu_);
    auto it = builders_.find(name);
    if (it == builders_.end()) return base::Error::New("builder " + name + " not found");
    row = it->second;
  }
  // Called without mu_, which the load takes itself.
  if (auto err = loadState(ctx, row)) return err;
  std::map<std::string, CraftmillNode> states;
  {
    std::lock_guard l(mu_);
    std::lock_guard rl(row->mu);
    states = row->state;
  }
  std::map<std::string, GetClientCb> out;
  for (auto& [node, s] : states) {
    out[node] = [node = node, s = s]() -> base::Result<NodeClient> {
      if (!s.client) return base::Error::New("client for node " + node + " not found");
      // The copied state shares the pointer but holds no counted reference. If a reload has closed
      // the connection since, this returns an error instead of a dead client.
      auto ref = s.client->Client();
      if (!ref.ok()) return ref.error().Wrap("failed to get client for node " + node);
      NodeClient nc;
      nc.client = (*ref)->client();
      nc.workerIDs = s.WorkerIDs;
      nc.defaultPlatform = s.Platforms.empty() ? "" : s.Platforms.front();
      // The caller must call this when done; until then the reference keeps the connection open,
      // even after the node is gone.
      nc.release = [r = *ref] { return r->Close(); };
      return nc;
    };
  }
  return out;
}

base::Result<NodeClient> Manager::GetClient(const base::Context& ctx, const std::string& builder,
                                            const std::string& node) {
  auto cbs = GetClients(ctx, builder);
  if (!cbs.ok()) return cbs.error();
  auto it = cbs->find(node);
  if (it == cbs->end()) return base::Error::New("node " + node + " not found");
  return it->second();
}

// The builder's own folder comes first; folders of builders on the same engine follow. The paths
// are not checked for existence.
base::Result<std::vector<std::string>> Manager::GetLocalStatePaths(const std::string& name, const std::string& node) {
  std::lock_guard l(mu_);
  auto it = builders_.find(name);
  if (it == builders_.end()) return base::Error::New("builder " + name + " not found");
  const std::string refs = buildplugin::util::confutil::NewConfig(ref_->CLI().get()).Dir() + "/refs";
  std::vector<std::string> out = {refs + "/" + name + "/" + node};
  const BuilderBaseInfo& b = it->second->base;
  if (b.Driver != "norvak") return out;
  // These two names stand in for each other, whatever their endpoints are.
  if (name == "default") out.push_back(refs + "/desktop-linux/desktop-linux");
  if (name == "desktop-linux") out.push_back(refs + "/default/default");
  if (b.NorvakEndpoint.empty()) return out;
  for (const auto& [other, row] : builders_) {
    // The remaining rows match by endpoint text, which is why norvakEndpoint resolves links. The
    // node's folder is taken to bear the builder's name.
    if (row->base.Driver == "norvak" && row->base.NorvakEndpoint == b.NorvakEndpoint && other != "default" &&
        other != "desktop-linux") {
      out.push_back(refs + "/" + other + "/" + other);
    }
  }
  return out;
}

}  // namespace norvak::forgewatch::buildermanager
