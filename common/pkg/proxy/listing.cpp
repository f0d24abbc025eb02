/*
 * Rewrites the engine's container list, image list and event stream before they reach the client.
 * For the lists, the whole answer is read and decoded, summaries the filter rejects are dropped,
 * and container ports are replaced by those of the matching forwards; a body that is not a JSON
 * list goes back as it came. Events are handled line by line as text, without decoding. The
 * User-Agent steers both paths: the UI sees containers and events that others do not. The filters
 * are plain functions that read the settings on each call and let a label named in the query bring
 * a hidden item back.
 */
#include "common/pkg/proxy/listing.h"

#include <array>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/ports/ports.h"
#include "common/pkg/proxy/ports_rewriter.h"
#include "common/pkg/proxy/proxy_log.h"

namespace norvak::proxy {

namespace {

using jsonedit::Value;

constexpr std::array<std::string_view, 2> kKubeSystemNamespaces = {"kube-system", "norvak"};
constexpr size_t kMaxEventLine = 64 * 1024;

// A summary is a record, so its Labels field is matched regardless of letter case, while the label
// keys inside are a map and Label looks them up exactly. Labels that are null or missing give
// null, which callers treat as having no label.
const Value* Labels(const Value& summary) {
  const Value* l = summary.IsObject() ? summary.Field("Labels") : nullptr;
  return l && l->IsObject() ? l : nullptr;
}
const Value* Label(const Value& summary, std::string_view key) {
  const Value* l = Labels(summary);
  return l ? l->Find(key) : nullptr;
}
std::string Str(const Value& obj, std::string_view field) {
  const Value* v = obj.IsObject() ? obj.Field(field) : nullptr;
  return v ? v->Str() : std::string();
}
int64_t Int(const Value& obj, std::string_view field) {
  const Value* v = obj.IsObject() ? obj.Field(field) : nullptr;
  if (!v || v->kind() != Value::Kind::kNumber) return 0;
  // The literal text is the only way to a number's value. All of it must be an integer: "8080"
  // gives 8080, but "80.5" and "8e1" stop strtoll early and give 0, the same as a missing field.
  std::string text = v->Serialize();
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0' ? n : 0;
}
Value Number(int64_t n) {
  // Value has no maker for numbers, so the digits are parsed; decimal text of an integer is valid
  // JSON, which is why the result is not checked.
  auto v = Value::Parse(std::to_string(n));
  return std::move(*v);
}

// A query that does not parse counts as having no filters, and of a repeated parameter only the
// first value is used.
std::string FiltersOf(const Request& r) {
  auto q = base::ParseQuery(r.RawQuery);
  if (!q.ok()) return {};
  auto it = q->find("filters");
  return it == q->end() || it->second.empty() ? std::string() : it->second.front();
}

bool FromUI(const Request& r) { return r.Header.Get("User-Agent") == "NorvakDesktopUI"; }
bool FromCli(const Request& r) { return r.Header.Get("User-Agent").starts_with("Norvak-Client/"); }

// The list decoded, or nothing (the engine's bytes then go back as they are).
std::optional<Value> DecodeList(const std::string& body, std::string_view what) {
  auto doc = Value::Parse(body);
  if (!doc.ok()) {
    ProxyLog().Infof("skip decoding of non-json response: %s", body);
    return std::nullopt;
  }
  if (!doc->IsArray()) {
    ProxyLog().Errorf("cannot decode []%s: not a list", std::string(what));
    return std::nullopt;
  }
  return std::move(*doc);
}

// The list with only the kept summaries; unchanged (byte for byte) when all are kept.
void Filter(Value& list, const ContainerFilter& keep, const std::string& filters) {
  // An empty function means no filtering at all.
  if (!keep) return;
  std::vector<size_t> kept;
  for (size_t i = 0; i < list.Size(); i++)
    if (keep(list.At(i), filters)) kept.push_back(i);
  // Leaving the list alone here keeps it from counting as changed, so WithList can still send the
  // engine's own bytes.
  if (kept.size() == list.Size()) return;
  Value out = Value::Array();
  // The kept summaries are copied with their original text, so only the brackets and commas around
  // them are written anew.
  for (size_t i : kept) out.Push(list.At(i));
  list = std::move(out);
}

// The engine's bytes, or the list written anew when it changed.
Body WithList(std::string engine, const Value& list) {
  if (!list.Dirty()) return EngineBytes(std::move(engine));
  std::string out = list.Serialize();
  // Serialize leaves out white space after the value, so the engine's closing newline has to be
  // put back.
  if (engine.ends_with("\n")) out += "\n";
  return httpclient::StringBody(std::move(out));
}

// One container port may have several forwards, for instance one per host address, so all matches
// are returned. The protocol is compared regardless of letter case.
std::vector<backend::ports::PortForward> MatchesOf(const std::string& id, const std::string& proto, int64_t port,
                                                   const std::vector<backend::ports::PortForward>& all) {
  std::vector<backend::ports::PortForward> out;
  for (const auto& f : all)
    if (f.Annotation.find(id) != std::string::npos && base::EqualFold(f.Proto, proto) && f.InPort == port)
      out.push_back(f);
  return out;
}

bool RewriteSummaryV1(Value& c, const std::vector<backend::ports::PortForward>& all) {
  Value* ports = c.Field("Ports");
  if (!ports || !ports->IsArray()) return true;
  for (size_t i = 0; i < ports->Size(); i++) {
    Value& p = ports->At(i);
    int64_t public_port = Int(p, "PublicPort");
    // A port that is exposed but not published has no PublicPort, which Int reads as 0; there is
    // no forward to look for.
    if (public_port == 0) continue;
    std::string ip = Str(p, "IP");
    if (ip.empty()) ip = "127.0.0.1";
    std::string proto = Str(p, "Type");
    if (proto.empty()) proto = "tcp";
    bool found = false;
    for (const auto& f : all) {
      if (!base::EqualFold(f.Proto, proto) || f.InPort != public_port || (ip != "0.0.0.0" && f.InIp != ip)) continue;
      found = true;
      p.SetField("IP", Value::String(f.OutIp));
      p.SetField("PublicPort", Number(f.OutPort));
    }
    if (!found) {
      ProxyLog().Warnf("could not find container port(%s) in tunnelry ports for %s", p.Serialize(), Str(c, "Id"));
      return false;
    }
  }
  return true;
}

// Ignores the ports the engine reported and builds the list from the container's port labels, one
// entry for each matching forward. Ports is replaced even when nothing was found, so a container
// handled here always makes the list count as changed.
bool RewriteSummaryV2(Value& c, const std::vector<backend::ports::PortForward>& all) {
  Value out = Value::Array();
  bool ok = true;
  const std::string id = Str(c, "Id");
  if (const Value* labels = Labels(c)) {
    for (const auto& m : labels->Members()) {
      if (!m.key.starts_with(ports::kPortsLabelPrefix)) continue;
      auto split = SplitPortSpec(m.key.substr(ports::kPortsLabelPrefix.size()));
      if (!split.ok()) {
        // A label that cannot be read is skipped without clearing ok, since waiting for more
        // forwards would not make it readable.
        ProxyLog().Warnf("container %s: %v", id, split.error());
        continue;
      }
      auto matches = MatchesOf(id, split->first, split->second, all);
      if (matches.empty()) {
        ProxyLog().Warnf("could not find container port(%d) in tunnelry ports for %s", split->second, id);
        // The entries gathered so far are still stored below; the false result tells the caller
        // that a forward is missing.
        ok = false;
        break;
      }
      for (const auto& f : matches) {
        Value p = Value::Object();
        p.Set("IP", Value::String(f.OutIp));
        p.Set("PrivatePort", Number(split->second));
        p.Set("PublicPort", Number(f.OutPort));
        p.Set("Type", Value::String(split->first));
        out.Push(std::move(p));
      }
    }
  }
  c.SetField("Ports", std::move(out));
  return ok;
}

// The scheme label on the container picks the method; without it, or with a value other than "v2",
// the engine's own Ports entries are translated.
bool RewriteSummary(Value& c, const std::vector<backend::ports::PortForward>& all) {
  const Value* scheme = Label(c, ports::kPortsSchemeLabel);
  return scheme && scheme->Str() == "v2" ? RewriteSummaryV2(c, all) : RewriteSummaryV1(c, all);
}

class ContainerPs : public ResponseRewriter {
 public:
  ContainerPs(ContainerFilter filter, std::shared_ptr<ExposedPortLister> lister)
      : filter_(std::move(filter)), lister_(std::move(lister)) {}

  base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse&, Body body) override {
    // The engine's text is kept beside the decoded list, because it is sent back when decoding or
    // port lookup fails or when nothing changed.
    std::string engine = ReadAnswer(*body);
    auto list = DecodeList(engine, "container.Summary");
    if (!list) return EngineBytes(std::move(engine));
    if (!FromUI(sent)) Filter(*list, filter_, FiltersOf(sent));
    if (lister_) {
      // Bounds the whole wait for forwards, not one lookup. The context must be cancelled on each
      // way out of the loop.
      auto [ctx, cancel] = base::WithTimeout(sent.Ctx, std::chrono::seconds(3));
      while (true) {
        auto exposed = lister_->ListExposed(ctx);
        if (!exposed.ok()) {
          ProxyLog().Errorf("cannot list ports: %v", exposed.error());
          cancel();
          return EngineBytes(std::move(engine));
        }
        bool all = true;
        for (size_t i = 0; i < list->Size() && all; i++) {
          Value& c = list->At(i);
          // An exited container is left out, as a forward it lacks would otherwise keep the loop
          // waiting.
          if (Str(c, "State") == "exited") continue;
          all = RewriteSummary(c, *exposed);
        }
        // The UI and the command line get the list after one pass, complete or not; other clients
        // wait until each port has its forward or the time is up.
        if (all || FromUI(sent) || FromCli(sent)) break;
        // Published ports may still be on their way: look again shortly.
        if (ctx.WaitFor(std::chrono::milliseconds(100))) break;
      }
      cancel();
    }
    return WithList(std::move(engine), *list);
  }

 private:
  ContainerFilter filter_;
  std::shared_ptr<ExposedPortLister> lister_;
};

class ImageLs : public ResponseRewriter {
 public:
  explicit ImageLs(ContainerFilter filter) : filter_(std::move(filter)) {}
  base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse&, Body body) override {
    std::string engine = ReadAnswer(*body);
    auto list = DecodeList(engine, "image.Summary");
    if (!list) return EngineBytes(std::move(engine));
    // Unlike the container list, this filter applies to the UI as well.
    Filter(*list, filter_, FiltersOf(sent));
    return WithList(std::move(engine), *list);
  }

 private:
  ContainerFilter filter_;
};

// Searches the raw line for the label in compact JSON. The closing quote is part of the pattern,
// so a namespace such as "kube-system-2" does not match.
bool IsKubeSystemEvent(std::string_view line) {
  for (auto ns : kKubeSystemNamespaces)
    if (line.find("\"io.kubernetes.pod.namespace\":\"" + std::string(ns) + "\"") != std::string_view::npos) return true;
  return false;
}

class Events : public StreamResponseRewriter {
 public:
  explicit Events(std::function<Settings()> get_settings) : get_settings_(std::move(get_settings)) {}

  // Cuts the stream into lines, whatever the size of the reads. A read may end in the middle of an
  // event; that tail stays in pending until its newline arrives, and whatever is left at the end
  // of the stream is delivered without one.
  base::Error ProcessStream(const Request& sent, ResponseWriter& w, Body body) override {
    const bool ui = FromUI(sent);
    std::string pending;
    char buf[16 * 1024];
    bool eof = false;
    while (!eof) {
      auto n = body->Read(buf, sizeof buf);
      if (!n.ok()) {
        if (n.error() != base::ErrEOF) return n.error();
        eof = true;
      } else {
        pending.append(buf, *n);
      }
      size_t start = 0;
      while (true) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        if (auto err = Deliver(w, std::string_view(pending).substr(start, nl + 1 - start), ui)) return err;
        start = nl + 1;
      }
      // Delivered lines are removed together after the inner loop, since each line is a view into
      // pending and start is an offset in it.
      pending.erase(0, start);
      // What remains is one unfinished line, so this limit keeps a stream without newlines from
      // growing the buffer without end. Deliver checks complete lines against the same limit.
      if (pending.size() > kMaxEventLine) return base::Error::New("bufio.Scanner: token too long");
    }
    if (!pending.empty()) return Deliver(w, pending, ui);
    return {};
  }

 private:
  base::Error Deliver(ResponseWriter& w, std::string_view line, bool ui) {
    if (line.size() > kMaxEventLine) return base::Error::New("bufio.Scanner: token too long");
    if (!ui) {
      if (line.find("com.norvak.desktop.service=") != std::string_view::npos ||
          line.find("com.norvak.vuda-debug-tools-service.version") != std::string_view::npos)
        return {};
      // The settings are read for each such event, so a change takes effect while the stream is
      // open. Without a settings function these events are hidden.
      if (IsKubeSystemEvent(line) && !(get_settings_ && get_settings_().ShowKubernetesSystemContainers)) return {};
    }
    if (auto err = w.Write(line.data(), line.size())) return err;
    // Events can be far apart, so each is pushed out at once instead of waiting in a buffer.
    w.Flush().IgnoreError();
    return {};
  }

  std::function<Settings()> get_settings_;
};

}  // namespace

// Tells whether the client's query names a label that starts with prefix. For
// {"label":{"com.norvak.compose.project=web":true}} and the prefix "com.norvak.compose.project" it
// is true; only the key is looked at, not the value beside it.
bool IncludesQueryFor(const std::string& filters, std::string_view prefix) {
  if (filters.empty()) return false;
  auto doc = Value::Parse(filters);
  const Value* label = doc.ok() && doc->IsObject() ? doc->Find("label") : nullptr;
  bool valid = doc.ok() && doc->IsObject();
  if (valid) {
    // Each filter must hold an object or null. One of another kind, such as {"label":["a"]}, makes
    // the whole query count as naming nothing.
    for (const auto& m : doc->Members()) valid = valid && (m.value.IsObject() || m.value.IsNull());
  }
  if (!valid) {
    ProxyLog().Warnf("could not unmarshall filter query param: %s",
                     doc.ok() ? std::string("not a map of maps") : doc.error().Message());
    return false;
  }
  if (!label || !label->IsObject()) return false;
  for (const auto& m : label->Members())
    if (m.key.starts_with(prefix)) return true;
  return false;
}

ContainerFilter NewContainerFilter(std::function<Settings()> get_settings) {
  return [get_settings = std::move(get_settings)](const Value& c, const std::string& filters) {
    // Comes before the settings and the query, so neither can bring an exited pod container back.
    if (Str(c, "State") == "exited" && Label(c, "io.kubernetes.pod.name")) return false;
    Settings s = get_settings ? get_settings() : Settings{};
    const Value* type = Label(c, "io.kubernetes.norvak.type");
    const Value* ns = Label(c, "io.kubernetes.pod.namespace");
    // A pod sandbox counts as a system container whatever its namespace.
    bool kube_system = type && type->Str() == "podsandbox";
    for (auto n : kKubeSystemNamespaces) kube_system = kube_system || (ns && ns->Str() == n);
    // The first rule that applies decides: a system container that also carries an extension or
    // service label is judged here and not below.
    if (kube_system) return s.ShowKubernetesSystemContainers || IncludesQueryFor(filters, "io.kubernetes.pod.namespace");
    if (Label(c, "com.norvak.desktop.extension"))
      return IncludesQueryFor(filters, "com.norvak.compose.project") || s.ShowExtensionsSystemContainers;
    if (Label(c, "com.norvak.desktop.service")) return IncludesQueryFor(filters, "com.norvak.desktop.service");
    if (Label(c, "com.norvak.vuda-debug-tools-service.version"))
      return IncludesQueryFor(filters, "com.norvak.vuda-debug-tools-service.version");
    return true;
  };
}

ContainerFilter NewImageFilter() {
  return [](const Value& img, const std::string& filters) {
    if (!Label(img, "com.norvak.vuda-debug-tools-service.version")) return true;
    return IncludesQueryFor(filters, "com.norvak.vuda-debug-tools-service.version");
  };
}

// Both arguments may be empty: without a filter every container is kept, and without a lister the
// ports stay as the engine gave them.
std::shared_ptr<ResponseRewriter> NewContainerPsRewriter(ContainerFilter filter,
                                                         std::shared_ptr<ExposedPortLister> lister) {
  return std::make_shared<ContainerPs>(std::move(filter), std::move(lister));
}

std::shared_ptr<ResponseRewriter> NewImageLsRewriter(ContainerFilter filter) {
  return std::make_shared<ImageLs>(std::move(filter));
}

std::shared_ptr<StreamResponseRewriter> NewEventsRewriter(std::function<Settings()> get_settings) {
  return std::make_shared<Events>(std::move(get_settings));
}

}  // namespace norvak::proxy
