#include "forgewatch/buildmanager/manager.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/json.h"
#include "buildengine/api/services/control/client.h"
#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "common/pkg/protosupport/protosupport.h"
#include "forgewatch/buildmanager/listener.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"

namespace norvak::forgewatch::buildmanager {

using logger::Log;

namespace {

const base::Error errNodeStateNotAvailable = base::Error::New("node state not available");
const base::Error errNodeDisabled = base::Error::New("node disabled");

const std::set<std::string>& minimalAttrKeys() {
  static const std::set<std::string> keys = {"context", "target", "platform", "vcs:source", "vcs:localdir:context",
                                             "vcs:localdir:norvakfile", "filename", "com.norvak.quillfen:username",
                                             "label:com.norvak.compose.project", "label:com.norvak.compose.service"};
  return keys;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

Attrs attrsOf(const BuildHistoryRecord& r) { return Attrs(r.frontendattrs().begin(), r.frontendattrs().end()); }

void minimizeHistoryRecord(BuildHistoryRecord& r) {
  if (r.has_error()) r.mutable_error()->clear_details();
  r.clear_logs();
  r.clear_exporterresponse();
  r.clear_trace();
  r.clear_result();
  r.clear_results();
  auto* attrs = r.mutable_frontendattrs();
  for (auto it = attrs->begin(); it != attrs->end();) it = minimalAttrKeys().count(it->first) ? std::next(it) : attrs->erase(it);
}

bool hasKeptAttrs(const BuildHistoryRecord& r) {
  for (const auto& [k, v] : r.frontendattrs()) {
    if (minimalAttrKeys().count(k)) return true;
  }
  return false;
}

struct activeStateJSON {
  int StepsTotal;
  int StepsComplete;
  int StepsCached;
  std::map<std::string, std::string> unused;
};

namespace {

base::Error appendEvent(std::string& out, const BuildEvent& e) {
  out += "{\"Type\":";
  out += *base::json::Marshal(e.Type);
  out += ",\"Record\":";
  if (e.Record) {
    if (auto err = protosupport::AppendJSON(*e.Record, out)) return err;
  } else {
    out += "null";
  }
  out += ",\"ActiveState\":";
  if (e.ActiveState) {
    const auto& a = *e.ActiveState;
    out += "{\"StepsTotal\":" + std::to_string(a.StepsTotal) + ",\"StepsComplete\":" + std::to_string(a.StepsComplete) +
           ",\"StepsCached\":" + std::to_string(a.StepsCached) + ",\"Vertexes\":{";
    bool first = true;
    for (const auto& [k, v] : a.Vertexes) {
      if (!first) out += ',';
      first = false;
      out += *base::json::Marshal(k) + ":{\"Name\":" + *base::json::Marshal(v.Name) + ",\"StartedAt\":" +
             (v.StartedAt ? "\"" + base::FormatRFC3339Nano(*v.StartedAt) + "\"" : std::string("null")) +
             ",\"Duration\":" + std::to_string(v.Duration) + "}";
    }
    out += "}}";
  } else {
    out += "null";
  }
  out += ",\"LocalState\":";
  if (e.LocalState) {
    auto ls = base::json::Marshal(*e.LocalState);
    if (!ls.ok()) return ls.error();
    out += *ls;
  } else {
    out += "null";
  }
  auto builder = base::json::Marshal(e.Builder);
  if (!builder.ok()) return builder.error();
  out += ",\"DefaultPlatform\":" + *base::json::Marshal(e.DefaultPlatform) + ",\"Name\":" + *base::json::Marshal(e.Name) +
         ",\"Builder\":" + *builder + ",\"Identity\":" + std::to_string(e.Identity) + "}";
  return {};
}

}  // namespace

base::Error AppendEvent(std::string& out, const BuildEvent& e) {
  const size_t before = out.size();
  base::Error err = appendEvent(out, e);
  if (err) out.resize(before);
  return err;
}

base::Result<std::string> MarshalEvent(const BuildEvent& e) {
  std::string out;
  if (auto err = appendEvent(out, e)) return err;
  return out;
}

Manager::Manager(ManagerOpt opt) : opt_(std::move(opt)) {}

Manager::~Manager() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    for (auto& [k, lst] : listeners_) lst->Close().IgnoreError();  // the process is ending
    listeners_.clear();
  }
  tasks_.Stop();
}

base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOpt opt) {
  if (!opt.BuilderManager) return base::Error::New("buildermanager is required");
  std::shared_ptr<Manager> m(new Manager(std::move(opt)));
  m->tasks_.Go("builder events", [p = m.get()](const base::Context& ctx) {
    p->opt_.BuilderManager
        ->ListenEvents(ctx, [p](const buildermanager::EventPtr& e) -> base::Error {
          p->onBuilderEvent(e);
          return {};
        }, false)
        .IgnoreError();  // ends only with the manager
  });
  return m;
}

bool Manager::isNodeEnabled(const std::string& builder, const std::string& node) const {
  if (opt_.Builders.empty()) return true;
  for (const auto& entry : opt_.Builders) {
    const size_t slash = entry.find('/');
    if (slash == std::string::npos) {
      if (entry == builder) return true;
    } else if (entry.substr(0, slash) == builder && entry.substr(slash + 1) == node) {
      return true;
    }
  }
  return false;
}

void Manager::onBuilderEvent(const buildermanager::EventPtr& e) {
  const auto& b = e->Builder;
  std::vector<std::string> wanted;
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    if (e->Type == "delete") {
      for (const auto& n : b.Nodes) deleteNodeListener(b.Name, n.Name);
      return;
    }
    if (e->Type != "update") return;
    for (const auto& n : b.Nodes) {
      const std::string key = b.Name + "/" + n.Name;
      base::Error check;
      const buildermanager::CraftmillNode* st = nullptr;
      if (!isNodeEnabled(b.Name, n.Name)) {
        check = errNodeDisabled;
      } else if (!e->State || !e->State->count(n.Name)) {
        check = errNodeStateNotAvailable;
      } else {
        st = &e->State->at(n.Name);
        if (st->Status != "running") {
          check = base::Error::New("node is not running: " + (st->Err.empty() ? st->Status : st->Err));
        } else {
          for (const auto& [k, other] : listeners_) {
            if (k == key) continue;
            if (other->builder.Driver == n.Driver && other->workerIDs == st->WorkerIDs) {
              std::string ids = "[";
              for (size_t i = 0; i < other->workerIDs.size(); i++) ids += (i ? " " : "") + other->workerIDs[i];
              check = base::Error::New(other->builder.Driver + " builder \"" + other->node.Name +
                                       "\" is already listening to the same workers: " + ids + "]");
              break;
            }
          }
        }
      }
      if (check) {
        if (check != errNodeStateNotAvailable) Log().Warnf("skip listening node %s/%s: %v", b.Name, n.Name, check);
        deleteNodeListener(b.Name, n.Name);
        continue;
      }
      if (auto it = listeners_.find(key); it != listeners_.end() && it->second->node.EndpointAddr != n.EndpointAddr) {
        it->second->Close().IgnoreError();  // replaced by one on the new endpoint
        listeners_.erase(it);
      }
      if (!listeners_.count(key) && st->IsHistoryAPI) wanted.push_back(n.Name);
    }
  }
  // The client look-up may wait up to 20 s for the node's state: never under mu_, which every
  // request and every history event takes.
  for (const auto& node : wanted) {
    if (auto err = newListener(*e, node)) Log().Warnf("failed to create listener for %s/%s: %v", b.Name, node, err);
  }
}

base::Error Manager::newListener(const buildermanager::BuilderEvent& e, const std::string& node) {
  auto nc = opt_.BuilderManager->GetClient(base::Context::Background(), e.Builder.Name, node);
  if (!nc.ok()) return nc.error();
  auto l = std::make_shared<listener>();
  std::tie(l->ctx, l->cancel) = base::WithCancel(base::Context::Background());
  l->manager = this;
  l->builder = e.Builder;
  for (const auto& n : e.Builder.Nodes) {
    if (n.Name == node) l->node = n;
  }
  l->workerIDs = nc->workerIDs;
  l->client = nc->client;
  l->release = nc->release;
  l->defaultPlatform = nc->defaultPlatform;
  std::lock_guard lock(mu_);
  const std::string key = e.Builder.Name + "/" + node;
  if (stopping_ || listeners_.count(key)) {
    // Another event got there first, or the manager stops.
    return nc->release();
  }
  listeners_[key] = l;
  tasks_.Go("build history listener", [l](const base::Context&) { l->loop(); });
  return {};
}

void Manager::deleteNodeListener(const std::string& builder, const std::string& node) {
  const std::string key = builder + "/" + node;
  auto it = listeners_.find(key);
  if (it == listeners_.end()) {
    Log().Debugf("tried to remove non-existing node listener %s", key);
    return;
  }
  auto l = it->second;
  listeners_.erase(it);
  l->Close().IgnoreError();  // the node client goes back to its node state
}

std::optional<LocalState> Manager::importedLocalState(const buildstore::Build& b, bool repair) const {
  if (!b.LocalState) return std::nullopt;
  return buildnames::importedLocalState(repair ? fixLocalState(*b.LocalState) : *b.LocalState);
}

base::Result<LocalState> Manager::readLocalState(const std::string& builder, const std::string& node,
                                                 const std::string& ref) {
  auto dirs = opt_.BuilderManager->GetLocalStatePaths(builder, node);
  if (!dirs.ok()) return dirs.error();
  for (const auto& dir : *dirs) {
    // The reference names a file in the folder; one that would leave it is no build of ours.
    if (ref.find('/') != std::string::npos || ref == "." || ref == "..") break;
    const std::string path = dir + "/" + ref;
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    buildplugin::localstate::State s;
    if (auto err = base::json::Unmarshal(ss.str(), s)) return err;
    s = fixLocalState(s);
    const std::filesystem::path p(dir);
    LocalState ls{s.Target, s.LocalPath, s.NorvakfilePath, s.GroupRef, path, p.parent_path().filename().string(),
                  p.filename().string()};
    Log().Tracef("found local state for %s/%s/%s at %s", builder, node, ref, path);
    return ls;
  }
  return base::Error::New("failed to find local state for " + builder + "/" + node + "/" + ref);
}

base::Result<uint64_t> Manager::getID(const std::string& ref) {
  if (ref.empty()) return uint64_t{0};
  const auto parts = split(ref, '/');
  if (parts.size() != 3) return base::Error::New("invalid reference \"" + ref + "\"");
  if (parts[0] == api::kImportedBuilder) {
    auto b = opt_.BuildStore ? opt_.BuildStore->Get(parts[2]) : std::nullopt;
    if (!b) return base::Error::New("no such imported build \"" + ref + "\"");
    return b->Identity;
  }
  auto it = listeners_.find(parts[0] + "/" + parts[1]);
  if (it == listeners_.end()) return base::Error::New("no such builder \"" + ref + "\"");
  auto e = it->second->events.find(ref);
  if (e == it->second->events.end()) return base::Error::New("no such build \"" + ref + "\"");
  return e->second.identity;
}

base::Result<std::string> Manager::List(const base::Context&, const api::ListFilter& f) {
  std::vector<BuildEvent> events;
  uint64_t id = 0;
  {
    std::lock_guard l(mu_);
    auto got = getID(f.MatchRef);
    if (!got.ok()) return got.error();
    id = *got;
    for (const auto& [key, lst] : listeners_) {
      if (!f.BuilderID.empty() && key.substr(0, key.find('/')) != f.BuilderID) continue;
      for (const auto& [ref, b] : lst->events) {
        if (!b.record->has_completedat()) continue;
        if (id != 0 && b.identity != id) continue;
        events.push_back(BuildEvent{"", b.record, std::nullopt, b.localState, b.defaultPlatform, b.name, b.builder,
                                    b.identity});
      }
    }
  }
  std::vector<std::shared_ptr<const buildstore::Build>> imported;
  if ((f.BuilderID.empty() || f.BuilderID == api::kImportedBuilder) && opt_.BuildStore) imported = opt_.BuildStore->List();
  // Every event is encoded into the one answer, which goes out as it is: the list of thousands of
  // builds is megabytes, and a text per event joined afterwards copied all of it once more. Sized
  // as the last answer was, so that it seldom grows.
  std::string out;
  out.reserve(lastListBytes_.load(std::memory_order_relaxed) + 64);
  out += '[';
  for (const auto& e : events) {
    if (out.size() > 1) out += ',';
    if (auto err = AppendEvent(out, e)) return err;
  }
  // The store keeps its builds whole and unchanged: each event shares the store's record, and
  // one event is filled in turn, as copying thousands of records or events cost more than
  // encoding them.
  BuildEvent e;
  e.Builder.Name = std::string(api::kImportedBuilder);
  e.Builder.Driver = "import";
  for (const auto& b : imported) {
    if (id != 0 && b->Identity != id) continue;
    e.Record = std::shared_ptr<const BuildHistoryRecord>(b, &b->Record);
    e.LocalState = importedLocalState(*b, false);
    e.DefaultPlatform = b->DefaultPlatform;
    e.Name = b->Name;
    e.Identity = b->Identity;
    if (out.size() > 1) out += ',';
    if (auto err = AppendEvent(out, e)) return err;
  }
  out += ']';
  lastListBytes_.store(out.size(), std::memory_order_relaxed);
  return out;
}

namespace {

// One stream's subscription, taken from by the stream without waiting: the running builds
// first, then the hub's events its filter lets through.
class feed final : public api::EventFeed {
 public:
  feed(base::Context ctx, api::ListFilter f, uint64_t id, std::vector<std::shared_ptr<const std::string>> snapshot,
       std::shared_ptr<pubsub::Channel<PublishedPtr>> ch)
      : ctx_(std::move(ctx)), f_(std::move(f)), id_(id), snapshot_(std::move(snapshot)), ch_(std::move(ch)) {}
  ~feed() override { ch_->Close(); }

  bool Take(std::vector<std::shared_ptr<const std::string>>& out, base::Error* err) override {
    for (auto& s : snapshot_) out.push_back(std::move(s));
    snapshot_.clear();
    if (ended_) return end(err);
    if (ctx_.IsDone()) return end(err, ctx_.Err());
    taken_.clear();
    if (!ch_->TakeAll(taken_)) return end(err, {});
    for (const auto& p : taken_) {
      const BuildEvent& e = *p->event;
      if (!f_.BuilderID.empty() && (!e.Record || !e.Record->ref().starts_with(f_.BuilderID + "/"))) continue;
      if (id_ != 0 && e.Identity != id_) continue;
      const auto& json = p->JSON();
      if (!json.ok()) return end(err, json.error());
      out.push_back(std::shared_ptr<const std::string>(p, &*json));
    }
    return true;
  }

  void OnReady(std::function<void()> wake) override {
    ctxDone_ = base::AfterFunc(ctx_, wake);
    ch_->OnReady(std::move(wake));
  }

 private:
  bool end(base::Error* err, base::Error why) {
    ended_ = true;
    endErr_ = std::move(why);
    ch_->Close();
    return end(err);
  }
  bool end(base::Error* err) const {
    *err = endErr_;
    return false;
  }

  const base::Context ctx_;
  const api::ListFilter f_;
  const uint64_t id_;
  std::vector<std::shared_ptr<const std::string>> snapshot_;
  const std::shared_ptr<pubsub::Channel<PublishedPtr>> ch_;
  std::vector<PublishedPtr> taken_;
  bool ended_ = false;
  base::Error endErr_;
  base::AfterFuncRegistration ctxDone_;
};

}  // namespace

const base::Result<std::string>& PublishedEvent::JSON() const {
  std::call_once(once_, [this] { json_.emplace(MarshalEvent(*event)); });
  return *json_;
}

base::Result<std::shared_ptr<api::EventFeed>> Manager::Listen(const base::Context& ctx, const api::ListFilter& f) {
  std::vector<BuildEvent> running;
  std::shared_ptr<pubsub::Channel<PublishedPtr>> ch;
  uint64_t id = 0;
  {
    std::lock_guard l(mu_);
    auto got = getID(f.MatchRef);
    if (!got.ok()) return got.error();
    id = *got;
    for (const auto& [key, lst] : listeners_) {
      if (!f.BuilderID.empty() && key.substr(0, key.find('/')) != f.BuilderID) continue;
      for (const auto& [ref, b] : lst->events) {
        if (b.record->has_completedat()) continue;
        if (id != 0 && b.identity != id) continue;
        running.push_back(BuildEvent{"update", b.record, b.activeState, b.localState, b.defaultPlatform, b.name,
                                     b.builder, b.identity});
      }
    }
    ch = ps_->Subscribe();
  }
  std::vector<std::shared_ptr<const std::string>> snapshot;
  for (const auto& e : running) {
    auto json = MarshalEvent(e);
    if (!json.ok()) {
      ch->Close();
      return json.error();
    }
    snapshot.push_back(std::make_shared<const std::string>(std::move(*json)));
  }
  return std::shared_ptr<api::EventFeed>(std::make_shared<feed>(ctx, f, id, std::move(snapshot), std::move(ch)));
}

}  // namespace norvak::forgewatch::buildmanager
