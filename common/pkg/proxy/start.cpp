/*
 * Vets a container start before it goes on, working from the engine's own record of the container.
 * The rewriter from NewStartBindGuard collects the bind sources in that record and the devices
 * behind its volumes, and puts them to the mount checks. StartRewriter asks the volume and port
 * approvers, reports usage and adds the volume shares. Both get the container from StartKey, fetch
 * with EngineCall and let the start pass when the engine answers 404. StartRewriter notes key and
 * ID in starting_ under m_ on the request; ResponseRewrite takes the note out on the answer and
 * withdraws the shares unless the status is 2xx.
 */
#include "common/pkg/proxy/start.h"

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/proxy/jsonedit.h"
#include "common/pkg/proxy/proxy_log.h"
#include "common/pkg/proxy/wire.h"
#include "engineclient/api/types/volume/volume.h"

namespace norvak::proxy {

namespace {

using jsonedit::Value;

// The message of an engine error answer, or the body itself.
std::string EngineMessage(const std::string& body) {
  // The body {"message":"no such volume"} gives "no such volume"; a body that is not a JSON
  // object, or whose message is missing or not a string, comes back whole, so the caller still has
  // something to show.
  auto doc = Value::Parse(body);
  if (doc.ok() && doc->IsObject())
    if (const Value* m = doc->Find("message"); m && m->IsString()) return m->Str();
  return body;
}

// The engine's records through the proxy's own dialer, for the volume walk.
class engineInspector : public volume::volumeInspector, public volume::containerInspector {
 public:
  // The dialer is borrowed by reference and must outlive the inspector; StartRewriter::Check keeps
  // one on its stack for a single volume walk.
  explicit engineInspector(Dialer& dialer) : dialer_(dialer) {}
  base::Result<engineclient::api::types::volume::Volume> VolumeInspect(const base::Context& ctx,
                                                                       std::string_view name) override {
    // The name is escaped here because EngineCall copies the target into the request line as it
    // is.
    return get<engineclient::api::types::volume::Volume>(ctx, "/volumes/" + base::PathEscape(name));
  }
  base::Result<engineclient::api::types::container::InspectResponse> ContainerInspect(
      const base::Context& ctx, std::string_view name) override {
    return get<engineclient::api::types::container::InspectResponse>(ctx,
                                                                     "/containers/" + base::PathEscape(name) + "/json");
  }

 private:
  // Turns a 2xx answer into T. A 404 is an error here like any other status outside 200 to 299,
  // unlike in InspectStarting and bindDevice, where it is an empty result.
  template <typename T>
  base::Result<T> get(const base::Context& ctx, const std::string& target) {
    auto got = EngineCall(dialer_, ctx, "GET", target);
    if (!got.ok()) return got.error();
    auto [status, body] = *got;
    if (status < 200 || status > 299) return base::Error::New(EngineMessage(body));
    T out;
    if (auto err = base::json::Unmarshal(body, out)) return err;
    return out;
  }
  Dialer& dialer_;
};

// The record of a container about to start, with its body: none when the engine does not know
// it (the engine answers that start itself).
base::Result<std::optional<std::pair<std::string, Value>>> InspectStarting(Dialer& dialer, const base::Context& ctx,
                                                                           const std::string& key) {
  // Callers must test two layers: an error means the record could not be had and refuses the
  // start, while an empty optional means 404 and lets the start go on.
  auto inspected = EngineCall(dialer, ctx, "GET", "/containers/" + base::PathEscape(key) + "/json");
  if (!inspected.ok()) return base::Errorf("Failed to create client: %w", inspected.error());
  auto [status, body] = *inspected;
  if (status == 404) return std::optional<std::pair<std::string, Value>>();
  if (status < 200 || status > 299)
    return base::Errorf("Failed to inspect container %s: %s", key, EngineMessage(body));
  auto doc = Value::Parse(body);
  if (!doc.ok() || !doc->IsObject())
    return base::Errorf("Failed to inspect container %s: %v", key,
                        doc.ok() ? base::Error::New("not an object") : doc.error());
  // The raw text travels with the parsed value because StartRewriter::Check decodes it a second
  // time into a typed record; the bind guard uses the value alone.
  return std::optional<std::pair<std::string, Value>>(std::pair<std::string, Value>(std::move(body), std::move(*doc)));
}

// Puts the binds of a starting container to the checks, stopping at the first error, which becomes
// the answer to the start. It keeps no state between requests, so what it judges is the record as
// the engine holds it at that moment.
class startBindGuard : public RequestRewriter {
 public:
  startBindGuard(std::shared_ptr<Dialer> dialer, std::vector<std::shared_ptr<MountRewriter>> checks)
      : dialer_(std::move(dialer)), checks_(std::move(checks)) {}

  base::Error RequestRewrite(Request& r) override {
    const std::string key = StartKey(r.Path);
    // With no checks there is nothing to judge, so the round trip to the engine is saved as well.
    if (key.empty() || checks_.empty()) return {};
    auto inspected = InspectStarting(*dialer_, r.Ctx, key);
    if (!inspected.ok()) return inspected.error();
    if (!*inspected) return {};
    // A bind found both in Mounts and in HostConfig.Binds is listed twice and judged twice;
    // nothing here relies on the entries being distinct.
    std::vector<Mount> judged = binds((*inspected)->second);
    // A local volume that binds its device mounts that path at the start too.
    for (const std::string& name : volumes((*inspected)->second)) {
      // Each volume name costs one engine request. A lookup that fails refuses the start, since
      // the path behind that volume would otherwise go unjudged.
      auto device = bindDevice(r.Ctx, name);
      if (!device.ok()) return device.error();
      if (*device) judged.push_back(std::move(**device));
    }
    for (const Mount& m : judged) {
      for (const auto& check : checks_) {
        auto res = check->RewriteMount(r.Ctx, m);
        if (!res.ok()) return res.error();
      }
    }
    return {};
  }

 private:
  // What the engine will bind: its mount list, and the binds as the create gave them.
  static std::vector<Mount> binds(const Value& doc) {
    std::vector<Mount> out;
    if (const Value* mounts = doc.Field("Mounts"); mounts && mounts->IsArray()) {
      for (size_t i = 0; i < mounts->Size(); i++) {
        const Value& m = mounts->At(i);
        if (!m.IsObject()) continue;
        const Value* type = m.Field("Type");
        const Value* source = m.Field("Source");
        const Value* target = m.Field("Destination");
        // Source must be a string for there to be a path to judge, whereas a missing Destination
        // only leaves Target empty.
        if (!type || !type->IsString() || type->Str() != "bind" || !source || !source->IsString()) continue;
        out.push_back(Mount{.Type = "bind", .Source = source->Str(),
                            .Target = target && target->IsString() ? target->Str() : ""});
      }
    }
    const Value* hc = doc.Field("HostConfig");
    // HostConfig or Binds may be absent or null; both cases end as a list that is skipped.
    const Value* list = hc && hc->IsObject() ? hc->Field("Binds") : nullptr;
    if (list && list->IsArray()) {
      for (size_t i = 0; i < list->Size(); i++) {
        if (!list->At(i).IsString()) continue;
        auto m = ParseBind(list->At(i).Str());
        // The same list can name volumes; those entries are left to volumes(), which picks them
        // out by the type ParseBind gives them.
        if (m.ok() && m->Type == "bind") out.push_back(std::move(*m));
      }
    }
    return out;
  }

  // The names of the volumes the container mounts, in every form the engine keeps them.
  static std::vector<std::string> volumes(const Value& doc) {
    std::vector<std::string> out;
    // Keeps first-seen order and drops empty and repeated names, so a volume listed as "data" in
    // all three places is looked up once by bindDevice.
    auto add = [&out](const std::string& name) {
      if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    // Accepts a null pointer or a value that is not an array as an empty list, so the calls below
    // need no tests of their own.
    auto each = [](const Value* list, auto&& fn) {
      if (!list || !list->IsArray()) return;
      for (size_t i = 0; i < list->Size(); i++) fn(list->At(i));
    };
    // Missing, non-string and empty fields all come out as empty text, which add then ignores.
    auto str = [](const Value& obj, std::string_view key) {
      const Value* v = obj.IsObject() ? obj.Field(key) : nullptr;
      return v && v->IsString() ? v->Str() : std::string();
    };
    // The same volume is named by a different field in each list: Name here, Source in
    // HostConfig.Mounts, and the source part of the text in Binds.
    each(doc.Field("Mounts"), [&](const Value& m) {
      if (str(m, "Type") == "volume") add(str(m, "Name"));
    });
    const Value* hc = doc.Field("HostConfig");
    if (!hc || !hc->IsObject()) return out;
    each(hc->Field("Mounts"), [&](const Value& m) {
      if (str(m, "Type") == "volume") add(str(m, "Source"));
    });
    each(hc->Field("Binds"), [&](const Value& b) {
      if (!b.IsString()) return;
      auto m = ParseBind(b.Str());
      if (m.ok() && m->Type == "volume") add(m->Source);
    });
    return out;
  }

  // The device of a volume that binds one, as the engine holds it; none for any other volume
  // and for one the engine does not know (it answers that start itself).
  base::Result<std::optional<Mount>> bindDevice(const base::Context& ctx, const std::string& name) {
    auto got = EngineCall(*dialer_, ctx, "GET", "/volumes/" + base::PathEscape(name));
    if (!got.ok()) return got.error();
    auto [status, body] = *got;
    if (status == 404) return std::optional<Mount>();
    if (status < 200 || status > 299)
      return base::Errorf("Failed to inspect volume %s: %s", name, EngineMessage(body));
    auto doc = Value::Parse(body);
    if (!doc.ok() || !doc->IsObject())
      return base::Errorf("Failed to inspect volume %s: %v", name,
                          doc.ok() ? base::Error::New("not an object") : doc.error());
    const Value* driver = doc->Field("Driver");
    const Value* opts = doc->Field("Options");
    // A volume without options cannot bind a device. IsBindVolume must accept only options that
    // hold "device", because the next step uses the result of Find without a null test.
    if (!opts || !IsBindVolume(driver && driver->IsString() ? driver->Str() : "", *opts))
      return std::optional<Mount>();
    // Target stays empty: the volume record tells which host path is mounted, not where in the
    // container.
    return std::optional<Mount>(Mount{.Type = "bind", .Source = opts->Find("device")->Str()});
  }

  // Held as a shared pointer so the dialer lives as long as the guard; the helpers only borrow it
  // for one call.
  std::shared_ptr<Dialer> dialer_;
  std::vector<std::shared_ptr<MountRewriter>> checks_;
};

}  // namespace

std::shared_ptr<RequestRewriter> NewStartBindGuard(std::shared_ptr<Dialer> dialer,
                                                   std::vector<std::shared_ptr<MountRewriter>> checks) {
  return std::make_shared<startBindGuard>(std::move(dialer), std::move(checks));
}

std::string StartKey(const std::string& path) {
  auto from = path.find("/containers/");
  if (from == std::string::npos || !path.ends_with("/start")) return {};
  // Skips the 12 characters of "/containers/". For "/v1.43/containers/abc/start" the match is at
  // 6, so from is 18; the path is 27 long, less 6 for "/start" gives 21, and the 3 characters
  // between are "abc".
  from += 12;
  size_t to = path.size() - 6;
  // The two markers can share a slash: "/containers/start" gives from 12 and to 11. Comparing
  // before subtracting keeps the unsigned length from wrapping and yields an empty key, which
  // callers read as not a start.
  return to > from ? path.substr(from, to - from) : std::string();
}

base::Result<std::pair<int, std::string>> EngineCall(Dialer& dialer, const base::Context& ctx,
                                                     const std::string& method, const std::string& target) {
  // Opens a fresh connection for each call and asks the engine to close it after the answer. An
  // error means that the exchange itself failed; a 404 or 500 comes back as a normal result for
  // the caller to judge.
  auto conn = dialer.Dial(ctx);
  if (!conn.ok()) return conn.error();
  // The request is built as plain text, so method and target must already be fit for a request
  // line. Methods other than GET state a zero length, which tells the engine that no body follows.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: api\r\nUser-Agent: Go-http-client/1.1\r\n" +
                    (method == "GET" ? "" : "Content-Length: 0\r\n") + "Connection: close\r\n\r\n";
  if (auto err = wire::WriteAll(**conn, req)) return err;
  base::Error io_err;
  wire::NetStream stream(**conn, io_err);
  boost::beast::flat_buffer buffer;
  wire::http::response_parser<wire::http::string_body> parser;
  // 64 << 20 is 67108864 bytes, or 64 MiB. A longer body ends the read with an error instead of
  // growing the buffer further.
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  wire::http::read(stream, buffer, parser, ec);
  (*conn)->Close().IgnoreError();
  // The connection is closed before this test, so a failed read releases it too. The error object
  // given to the stream is preferred over Beast's code when it is set.
  if (ec) return io_err ? io_err : base::Error::New("reading the engine's answer: " + ec.message());
  return std::pair<int, std::string>(static_cast<int>(parser.get().result_int()), parser.get().body());
}

base::Error StartRewriter::RequestRewrite(Request& r) {
  const std::string key = StartKey(r.Path);
  // An empty key means another kind of request, which passes untouched, as does everything when no
  // Dialer is configured.
  if (key.empty() || !cfg_.Dialer) return {};
  const std::string target = "/containers/" + base::PathEscape(key);
  auto inspected = InspectStarting(*cfg_.Dialer, r.Ctx, key);
  if (!inspected.ok()) return inspected.error();
  if (!*inspected) return {};
  // The body and the document are references into inspected, which therefore has to stay alive
  // until the end of this method.
  const std::string& body = (*inspected)->first;
  const Value* doc = &(*inspected)->second;
  const Value* id_value = doc->Field("Id");
  const std::string id = id_value ? id_value->Str() : "";
  base::Error err = Check(r, key, id, body);
  if (!err) return {};
  const Value* hc = doc->Field("HostConfig");
  const Value* auto_remove = hc && hc->IsObject() ? hc->Field("AutoRemove") : nullptr;
  // A container made to go away when it stops is not left behind by a refused start.
  if (auto_remove && auto_remove->BoolValue()) {
    // Uses a background context so the removal does not end with the client's request. Its failure
    // is only logged, because the client should get the reason for the refusal.
    auto removed = EngineCall(*cfg_.Dialer, base::Context::Background(), "DELETE", target);
    if (!removed.ok() || removed->first < 200 || removed->first > 299)
      ProxyLog().Infof("failed to auto-remove container %s after rejecting a ContainerStart request", key);
  }
  return err;
}

base::Error StartRewriter::Check(const Request& r, const std::string& key, const std::string& id,
                                 const std::string& inspect) {
  {
    // Noted before any check, so the ID is there when the engine's answer arrives. The inner scope
    // releases m_ before the approvers and sharers run, which may take long.
    std::lock_guard l(m_);
    starting_[key] = id;
  }
  // Parsed without a test because InspectStarting has already parsed this same text and found an
  // object.
  auto doc = Value::Parse(inspect);
  if (cfg_.Usage) cfg_.Usage->TrackContainerInfo(r, *doc);
  engineclient::api::types::container::InspectResponse typed;
  if (auto err = base::json::Unmarshal(inspect, typed)) return err;
  engineInspector engine(*cfg_.Dialer);
  // One inspector serves both roles, looking up volumes and containers by name.
  const std::vector<Volume> volumes = volume::GetContainerVolumes(engine, engine, typed);
  // Approvers and ports come before the sharers, so a start refused here has no share to undo. The
  // first refusal ends the check.
  for (const auto& a : cfg_.VolumeApprovers)
    if (auto err = a->Approve(base::Context::Background(), volumes)) return base::Errorf("Mounts denied: %w", err);
  if (cfg_.PortApprover) {
    // Failing to work out the addresses refuses the start too, as the approver would have nothing
    // to judge.
    auto addresses = ports::LocalAddressesOfStartingContainer(typed);
    if (!addresses.ok()) return addresses.error();
    if (auto err = cfg_.PortApprover->Approve(*addresses)) return base::Errorf("Ports are not available: %w", err);
  }
  const Value* name = doc->Field("Name");
  // A share that fails does not stop the start (the engine may still reach the folder), but it
  // is said: the container's bind would otherwise show an empty folder with no trace why.
  for (const auto& s : cfg_.VolumeSharers) {
    if (auto err = s->Add(base::Context::Background(), base::Now(), id, name ? name->Str() : "", volumes))
      ProxyLog().Warnf("sharing the volumes of container %s: %v", id, err);
  }
  return {};
}

base::Result<Body> StartRewriter::ResponseRewrite(const Request& sent, const EngineResponse& resp, Body body) {
  std::string id;
  {
    std::lock_guard l(m_);
    auto it = starting_.find(StartKey(sent.Path));
    // No entry means the request went by without a check, for example because the engine did not
    // know the container, so there are no shares to withdraw.
    if (it == starting_.end()) return body;
    // The ID is copied out before the entry is erased, and the lock ends with this block, so the
    // sharers are called without it.
    id = it->second;
    starting_.erase(it);
  }
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) return body;
  // The engine refused the start: the shares made for it go.
  for (const auto& s : cfg_.VolumeSharers) {
    // Goes to all sharers, including any whose Add failed, since those failures were only logged.
    // An error here does not change the answer the client gets.
    if (auto err = s->Remove(base::Context::Background(), base::Now(), id))
      ProxyLog().Warnf("removing the volume shares of container %s, whose start failed: %v", id, err);
  }
  return body;
}

}  // namespace norvak::proxy
