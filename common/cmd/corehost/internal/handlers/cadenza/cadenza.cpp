#include "common/cmd/corehost/internal/handlers/cadenza/cadenza.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <string>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/cloud/cadenza.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/backend/cadenza/cadenza.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/syncwright/models/models.h"
#include "sync/pkg/synchronization/state.h"

namespace norvak::corehost::handlers::cadenza {
namespace {

namespace rec = backend::cadenza;
using corehost::cloud::CadenzaClient;
using corehost::cloud::GrpcError;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("cadenzahandler");
  return l;
}

// A daemon message (or record) copied into the backend's record by its JSON keys: what matches
// is filled, the rest stays empty; an absent message leaves the record empty.
template <typename T>
base::Result<T> reshape(const google::protobuf::Message* from) {
  T out;
  if (from == nullptr) return out;
  auto json = protosupport::MarshalJSON(*from);
  if (!json.ok()) return json.error();
  if (auto err = base::json::Unmarshal(*json, out)) return err;
  return out;
}

// The other way: a backend record into a daemon message.
template <typename T>
base::Error reshapeInto(const T& from, google::protobuf::Message& to) {
  auto json = base::json::Marshal(from);
  if (!json.ok()) return json.error();
  return protosupport::UnmarshalJSON(*json, to);
}

// The backend's record holds a port as text: a number becomes its decimal digits.
void portAsText(::io::norvak::cadenza::pkg::apis::cadenza::v1alpha1::CloudEngineShare& share) {
  auto* port = share.mutable_spec()->mutable_port();
  if (port->type() != 0) return;
  port->set_type(1);
  port->set_strval(std::to_string(port->intval()));
}

// One daemon call: the client, the call with the daemon's failures mapped, the answer's part.
template <typename Call>
auto call(ClientGetter& getter, Call fn) -> decltype(fn(std::declval<CadenzaClient&>())) {
  auto c = getter.Get();
  if (!c.ok()) return c.error();
  auto reply = fn(**c);
  if (!reply.ok()) return GrpcError(reply.error());
  return reply;
}

template <typename Call>
base::Error callVoid(ipc::Session& s, ClientGetter& getter, Call fn) {
  auto reply = call(getter, fn);
  if (!reply.ok()) return s.Error(reply.error());
  return s.OK();
}

template <typename T>
base::Error answer(ipc::Session& s, const base::Result<T>& r) {
  if (!r.ok()) return s.Error(r.error());
  return s.JsonResponse(*r);
}

const char* changeType(int eventType) {
  switch (eventType) {
    case ::ENGINE_EVENT_TYPE_UPDATE:
      return "UPDATE";
    case ::ENGINE_EVENT_TYPE_DELETE:
      return "DELETE";
    default:
      return "ADD";
  }
}

base::Result<std::string> changeJSON(const ::CloudEngineWatchResponse& r) {
  rec::CloudEngineChange change;
  change.Type = changeType(r.change().eventtype());
  auto old = reshape<rec::CloudEngine>(r.change().has_oldengine() ? &r.change().oldengine() : nullptr);
  if (!old.ok()) return old.error();
  auto now = reshape<rec::CloudEngine>(r.change().has_newengine() ? &r.change().newengine() : nullptr);
  if (!now.ok()) return now.error();
  change.Old = std::move(*old);
  change.New = std::move(*now);
  return base::json::Marshal(change);
}

// The previous state index as an unsigned decimal number, 0 when it is not one.
uint64_t stateIndex(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    log().Infof("invalid previousStateIndex %q, setting to 0", text);
    return 0;
  }
  return v;
}

base::Error listFileSyncs(ipc::Session& s, ClientGetter& g) {
  ::FileSyncListRequest req;
  req.set_engineid(s.QueryParam("engineId"));
  req.set_enginename(s.QueryParam("engineName"));
  req.set_previousstateindex(stateIndex(s.QueryParam("previousStateIndex")));
  auto reply = call(g, [&](CadenzaClient& c) { return c.FileSyncList(s.RequestContext(), req); });
  if (!reply.ok()) return s.Error(reply.error());
  std::optional<std::vector<rec::FileSyncListResult>> results;  // none at all: null
  for (const auto& entry : reply->list()) {
    std::vector<sync::synchronization::State> states;
    for (const auto& state : entry.filesyncs()) {
      // The daemon's state may leave an endpoint's out: it reads as not connected.
      states.push_back(sync::synchronization::FromProto(state));
      if (!states.back().alphaState) states.back().alphaState.emplace();
      if (!states.back().betaState) states.back().betaState.emplace();
    }
    rec::FileSyncListResult result;
    result.EngineName = entry.enginename();
    result.StateIndex = entry.stateindex();
    for (const auto& session : syncwright::models::ExportSessions(states)) {
      auto json = base::json::Marshal(session);
      if (!json.ok()) return s.Error(json.error());
      rec::FileShare share;
      if (auto err = base::json::Unmarshal(*json, share)) return s.Error(err);
      result.FileSyncs.push_back(std::move(share));
    }
    if (!results) results.emplace();
    results->push_back(std::move(result));
  }
  if (!results) return s.Context().JSON(200, "null");
  return s.JsonResponse(*results);
}

}  // namespace

std::vector<ipc::Route> Handler::Routes() {
  ClientGetter& g = *getter_;
  return {
      {ipc::Method::GET, "/cadenza/daemon/info",
       [&g](ipc::Session& s) {
         auto reply = call(g, [&](CadenzaClient& c) { return c.DaemonInfo(s.RequestContext()); });
         if (!reply.ok()) return s.Error(reply.error());
         return answer(s, reshape<rec::DaemonInfo>(&*reply));
       },
       {AllowHost}},
      {ipc::Method::GET, "/cadenza/file-syncs", [&g](ipc::Session& s) { return listFileSyncs(s, g); }, {AllowHost}},
      {ipc::Method::POST, "/cadenza/file-syncs",
       [&g](ipc::Session& s) {
         rec::FileSyncSpec spec;
         if (auto err = s.Bind(spec)) return s.BadRequest(err);
         ::FileSyncCreateRequest req;
         if (auto err = reshapeInto(spec, req)) return s.Error(err);
         return callVoid(s, g, [&](CadenzaClient& c) { return c.FileSyncCreate(s.RequestContext(), req); });
       },
       {AllowHost}},
      {ipc::Method::DELETE, "/cadenza/file-syncs/:syncPath",
       [&g](ipc::Session& s) {
         ::FileSyncDeleteRequest req;
         req.set_syncpath(s.Param("syncPath"));
         req.set_engineid(s.QueryParam("engineId"));
         req.set_enginename(s.QueryParam("engineName"));
         return callVoid(s, g, [&](CadenzaClient& c) { return c.FileSyncDelete(s.RequestContext(), req); });
       },
       {AllowHost}},
      {ipc::Method::GET, "/cadenza/engines",
       [&g](ipc::Session& s) {
         auto reply = call(g, [&](CadenzaClient& c) { return c.CloudEngineList(s.RequestContext()); });
         if (!reply.ok()) return s.Error(reply.error());
         return answer(s, reshape<rec::CloudEngineList>(reply->has_list() ? &reply->list() : nullptr));
       },
       {AllowHost}},
      {ipc::Method::POST, "/cadenza/engines",
       [&g](ipc::Session& s) {
         rec::CreateCloudEngineRequest body;
         if (auto err = s.Bind(body)) return s.BadRequest(err);
         ::CloudEngineCreateRequest req;
         req.set_name(body.Name);
         // The daemon's engine configuration has no settings: norvakConfig's keys stay behind.
         if (auto err = reshapeInto(body.Spec, *req.mutable_spec())) return s.Error(err);
         auto reply = call(g, [&](CadenzaClient& c) { return c.CloudEngineCreate(s.RequestContext(), req); });
         if (!reply.ok()) return s.Error(reply.error());
         return answer(s, reshape<rec::CloudEngine>(reply->has_engine() ? &reply->engine() : nullptr));
       },
       {AllowHost}},
      {ipc::Method::GET, "/cadenza/engines/watch", [this](ipc::Session& s) { return watch(s); }, {AllowHost}},
      {ipc::Method::DELETE, "/cadenza/engines/:name",
       [&g](ipc::Session& s) {
         return callVoid(s, g, [&](CadenzaClient& c) { return c.CloudEngineDelete(s.RequestContext(), s.Param("name")); });
       },
       {AllowHost}},
      {ipc::Method::POST, "/cadenza/engines/:name/suspend",
       [&g](ipc::Session& s) {
         return callVoid(s, g,
                         [&](CadenzaClient& c) { return c.CloudEngineSuspend(s.RequestContext(), s.Param("name")); });
       },
       {AllowHost}},
      {ipc::Method::POST, "/cadenza/engines/:name/resume",
       [&g](ipc::Session& s) {
         return callVoid(s, g,
                         [&](CadenzaClient& c) { return c.CloudEngineResume(s.RequestContext(), s.Param("name")); });
       },
       {AllowHost}},
      {ipc::Method::GET, "/cadenza/engines/:name/shares",
       [&g](ipc::Session& s) {
         auto reply =
             call(g, [&](CadenzaClient& c) { return c.CloudEngineShareList(s.RequestContext(), s.Param("name")); });
         if (!reply.ok()) return s.Error(reply.error());
         if (!reply->has_list()) return answer(s, base::Result<rec::CloudEngineShareList>(rec::CloudEngineShareList{}));
         for (auto& share : *reply->mutable_list()->mutable_items()) portAsText(share);
         return answer(s, reshape<rec::CloudEngineShareList>(&reply->list()));
       },
       {AllowHost}},
      {ipc::Method::POST, "/cadenza/engines/:name/shares",
       [&g](ipc::Session& s) {
         rec::CreateCloudEngineShareRequest body;
         if (auto err = s.Bind(body)) return s.BadRequest(err);
         ::CloudEngineShareCreateRequest req;
         req.set_enginename(s.Param("name"));
         req.set_engineport(body.Port);
         auto reply = call(g, [&](CadenzaClient& c) { return c.CloudEngineShareCreate(s.RequestContext(), req); });
         if (!reply.ok()) return s.Error(reply.error());
         if (reply->has_share()) portAsText(*reply->mutable_share());
         return answer(s, reshape<rec::CloudEngineShare>(reply->has_share() ? &reply->share() : nullptr));
       },
       {AllowHost}},
      {ipc::Method::GET, "/cadenza/engines/:name/shares/:port",
       [&g](ipc::Session& s) {
         ::CloudEngineShareGetRequest req;
         req.set_enginename(s.Param("name"));
         req.set_engineport(s.Param("port"));
         auto reply = call(g, [&](CadenzaClient& c) { return c.CloudEngineShareGet(s.RequestContext(), req); });
         if (!reply.ok()) return s.Error(reply.error());
         if (reply->has_share()) portAsText(*reply->mutable_share());
         return answer(s, reshape<rec::CloudEngineShare>(reply->has_share() ? &reply->share() : nullptr));
       },
       {AllowHost}},
      {ipc::Method::DELETE, "/cadenza/engines/:name/shares/:port",
       [&g](ipc::Session& s) {
         ::CloudEngineShareDeleteRequest req;
         req.set_enginename(s.Param("name"));
         req.set_engineport(s.Param("port"));
         return callVoid(s, g, [&](CadenzaClient& c) { return c.CloudEngineShareDelete(s.RequestContext(), req); });
       },
       {AllowHost}},
      {ipc::Method::GET, "/cadenza/orgs",
       [&g](ipc::Session& s) {
         auto reply = call(g, [&](CadenzaClient& c) { return c.OrganizationList(s.RequestContext()); });
         if (!reply.ok()) return s.Error(reply.error());
         return answer(s, reshape<rec::OrganizationList>(reply->has_list() ? &reply->list() : nullptr));
       },
       {AllowHost}},
  };
}

// Every change reaches the caller, in order, through a bounded queue: a caller that falls more
// than the backlog behind has its stream ended rather than shown a list that lost a change.
base::Error Handler::watch(ipc::Session& s) {
  auto c = getter_->Get();
  if (!c.ok()) return s.Error(c.error());
  auto [ctx, cancel] = base::WithCancel(s.RequestContext());
  base::ScopedCancel cancelAtEnd(cancel);
  auto stream = (*c)->CloudEngineWatch(ctx);
  if (!stream.ok()) return s.Error(stream.error());
  corehost::cloud::EngineWatch& w = **stream;
  base::Channel<std::string> queue(watchBacklog_);
  base::Error readErr;
  {
    base::PoolJob reader("cadenza engine watch", [&] {
      auto stop = base::AfterFuncScoped(ctx, [&w] { w.Cancel(); });
      while (!ctx.IsDone()) {
        auto r = w.Recv();
        if (!r.ok()) {
          if (!ctx.IsDone()) readErr = r.error();
          break;
        }
        if (!*r) break;  // the daemon ended the stream
        auto json = changeJSON(**r);
        if (!json.ok()) {
          readErr = json.error();
          break;
        }
        if (!queue.TrySend(std::move(*json))) {
          log().Warnf("engine watch: the caller fell %d changes behind, ending its stream", watchBacklog_);
          break;
        }
      }
      queue.Close();
    });
    base::Error writeErr = s.Context().StartStream(200, "");
    while (!writeErr) {
      auto change = queue.Recv(ctx);
      if (!change) break;
      writeErr = s.Context().WriteChunk(base::Sprintf("data: %s\n\n", *change));
    }
    cancel();
    reader.Join();
  }
  if (readErr) log().Infof("engine watch ended: %v", readErr);
  return {};
}

}  // namespace norvak::corehost::handlers::cadenza
