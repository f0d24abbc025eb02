/*
 * Edits the engine's JSON answers before they reach the client. A rewriter reads the whole body,
 * parses it, lets its Edit method change the tree in place, and sends the serialized tree only if
 * something changed; after a parse failure or an Edit error the engine's bytes go out instead.
 * Container and volume inspection read what the client asked for from labels in the answer itself,
 * then remove those labels. Host ports come from the lister, matched by container id, protocol and
 * port.
 */
#include "common/pkg/proxy/answers.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/ports/ports.h"
#include "common/pkg/proxy/jsonedit.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/ports_rewriter.h"
#include "common/pkg/proxy/proxy_log.h"

namespace norvak::proxy {

namespace {

using jsonedit::Value;

}  // namespace

std::string ReadAnswer(httpclient::ReadCloser& body) {
  std::string out;
  char buf[32 * 1024];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (n.error() != base::ErrEOF) ProxyLog().Errorf("cannot read from body: %v", n.error());
      break;
    }
    out.append(buf, *n);
  }
  return out;
}

namespace {

// The engine's bytes with the value replaced, keeping the white space around it.
std::string WithValue(const std::string& engine, const Value& v) {
  if (!v.Dirty()) return engine;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t lead = 0;
  while (lead < engine.size() && is_space(engine[lead])) lead++;
  // The scan stops at lead, so the two ranges cannot overlap even if the string is all white
  // space. For a body ending in a newline, trail is the newline's index and it is appended again
  // after the new JSON.
  size_t trail = engine.size();
  while (trail > lead && is_space(engine[trail - 1])) trail--;
  return engine.substr(0, lead) + v.Serialize() + engine.substr(trail);
}

bool Is2xx(const EngineResponse& resp) { return resp.StatusCode >= 200 && resp.StatusCode <= 299; }

// A rewriter that holds the whole answer, edits its JSON tree and falls back to the engine's
// bytes whenever something fails.
class TreeRewriter : public ResponseRewriter {
 public:
  base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse& resp, Body body) override {
    if (only_2xx_ && !Is2xx(resp)) return body;
    // Reading drains the engine's stream, so every return below has to supply a new body made from
    // this string or from the tree.
    std::string engine = ReadAnswer(*body);
    auto doc = Value::Parse(engine);
    if (!doc.ok()) {
      ProxyLog().Warnf("%s: cannot unmarshal: %v", name_, doc.error());
      return EngineBytes(std::move(engine));
    }
    // Edit can fail after changing part of the tree, for example with volumes done and ports
    // refused. Sending the engine's string drops those partial edits, so the client gets all of
    // the changes or none.
    if (auto err = Edit(sent, *doc)) {
      if (err != kLeaveAlone) ProxyLog().Errorf("%s: %v", name_, err);
      return EngineBytes(std::move(engine));
    }
    if (!doc->Dirty()) return EngineBytes(std::move(engine));
    return httpclient::StringBody(WithValue(engine, *doc));
  }

 protected:
  TreeRewriter(std::string name, bool only_2xx) : name_(std::move(name)), only_2xx_(only_2xx) {}
  // Changes doc in place. An empty error lets the changes go out; any other discards them and is
  // logged, unless it is kLeaveAlone.
  virtual base::Error Edit(const Request& sent, Value& doc) = 0;
  // Edit's answer for "pass the engine's bytes, nothing to report".
  inline static const base::Error kLeaveAlone = base::Error::New("leave alone");

 private:
  std::string name_;
  bool only_2xx_;
};

Value BindingList(const std::vector<std::pair<std::string, std::string>>& bindings) {
  Value list = Value::Array();
  for (const auto& [ip, port] : bindings) {
    Value b = Value::Object();
    b.Set("HostIp", Value::String(ip));
    b.Set("HostPort", Value::String(port));
    list.Push(std::move(b));
  }
  return list;
}

class ContainerInspect : public TreeRewriter {
 public:
  explicit ContainerInspect(std::shared_ptr<ExposedPortLister> lister)
      : TreeRewriter("container inspect", true), lister_(std::move(lister)) {}

 protected:
  base::Error Edit(const Request& sent, Value& doc) override {
    if (!doc.IsObject()) return kLeaveAlone;
    if (auto err = RewriteVolumes(doc)) return base::Errorf("cannot rewrite volumes: %v", err);
    if (auto err = RewritePorts(sent, doc)) return base::Errorf("cannot rewrite ports: %v", err);
    return {};
  }

 private:
  static Value* Labels(Value& doc) {
    Value* config = doc.Field("Config");
    Value* labels = config && config->IsObject() ? config->Field("Labels") : nullptr;
    return labels && labels->IsObject() ? labels : nullptr;
  }

  // Maps each target to the source the client asked for, from numbered pairs such as
  // prefix/0/Source and prefix/0/Target. Counting stops at the first incomplete pair, so with
  // positions 0 and 2 the pair at 2 is not read. A repeated target takes the later source, so
  // binds, which are added second, win over mounts.
  static void AddToReverseMap(const Value& labels, std::string_view prefix, std::map<std::string, std::string>& m) {
    for (size_t i = 0;; i++) {
      std::string key = base::Sprintf("%s/%d/", std::string(prefix), i);
      const Value* src = labels.Find(key + "Source");
      const Value* dst = labels.Find(key + "Target");
      if (!src || !dst) return;
      m[dst->Str()] = src->Str();
    }
  }

  static base::Error RewriteVolumes(Value& doc) {
    std::map<std::string, std::string> requested;
    Value* labels = Labels(doc);
    if (labels) {
      AddToReverseMap(*labels, kMountsLabelPrefix, requested);
      AddToReverseMap(*labels, kBindsLabelPrefix, requested);
    }
    if (Value* hc = doc.Field("HostConfig"); hc && hc->IsObject()) {
      if (Value* binds = hc->Field("Binds"); binds && binds->IsArray()) {
        for (size_t i = 0; i < binds->Size(); i++) {
          // Binds are parsed even when there are no labels, and one that cannot be parsed makes
          // the whole rewrite fail.
          auto m = ParseBind(binds->At(i).Str());
          if (!m.ok()) return m.error();
          auto it = requested.find(m->Target);
          // With /src mapped to C:\src, "/host_mnt/c/src:/src:ro" becomes "C:\src:/src:ro". A bind
          // whose source already agrees is skipped, so it does not mark the tree as changed.
          if (it == requested.end() || it->second == m->Source) continue;
          m->Source = it->second;
          binds->At(i) = Value::String(BindText(*m));
        }
      }
      // HostConfig.Mounts calls the path in the container Target, while the top-level Mounts calls
      // it Destination.
      RestoreSources(hc->Field("Mounts"), "Target", requested);
    }
    RestoreSources(doc.Field("Mounts"), "Destination", requested);
    if (labels) {
      labels->EraseIf([](const std::string& k) {
        return k.starts_with(kMountsLabelPrefix) || k.starts_with(kBindsLabelPrefix);
      });
    }
    return {};
  }

  // Adds Source where it is absent. A null list, entries that are not objects and entries without
  // a target are passed over.
  static void RestoreSources(Value* list, std::string_view target_field,
                             const std::map<std::string, std::string>& requested) {
    if (!list || !list->IsArray()) return;
    for (size_t i = 0; i < list->Size(); i++) {
      Value& m = list->At(i);
      if (!m.IsObject()) continue;
      const Value* target = m.Field(target_field);
      const Value* source = m.Field("Source");
      if (!target) continue;
      auto it = requested.find(target->Str());
      if (it != requested.end() && (!source || source->Str() != it->second))
        m.SetField("Source", Value::String(it->second));
    }
  }

  base::Error RewritePorts(const Request& sent, Value& doc) {
    Value* labels = Labels(doc);
    if (!labels || !lister_) return {};
    // Asked once, so all port labels are matched against the same listing. The call is made for
    // any container with a labels object, even one without port labels, and its failure also
    // discards the volume edits.
    auto exposed = lister_->ListExposed(sent.Ctx);
    if (!exposed.ok()) return exposed.error();
    const Value* scheme = labels->Find(std::string(ports::kPortsSchemeLabel));
    // Under v2 the label key itself gives the port to look up. Otherwise the engine's answer holds
    // a VM port, which has to be read first.
    const bool v2 = scheme && scheme->Str() == "v2";
    const std::string id = doc.Field("Id") ? doc.Field("Id")->Str() : "";
    for (const auto& m : labels->Members()) {
      if (!m.key.starts_with(ports::kPortsLabelPrefix)) continue;
      const std::string spec = m.key.substr(ports::kPortsLabelPrefix.size());
      std::string proto;
      int64_t port = 0;
      if (v2) {
        auto split = SplitPortSpec(spec);
        if (!split.ok()) return split.error();
        proto = split->first;
        port = split->second;
      }
      auto requested = ports::ParsePortAnnotation(m.value.Str());
      if (!requested.ok()) return requested.error();
      std::vector<std::pair<std::string, std::string>> asked;
      for (const auto& b : *requested) asked.emplace_back(b.HostIP, b.HostPort);
      // PortBindings shows the request, whether or not the port is published: ":80" gives an empty
      // HostIp and HostPort "80".
      doc.ObjectField("HostConfig").ObjectField("PortBindings").Set(spec, BindingList(asked));

      Value& vm_ports = doc.ObjectField("NetworkSettings").ObjectField("Ports");
      if (!v2) {
        const Value* vm = vm_ports.Find(spec);
        // Only a single binding gives one clear VM port; with none or several, Ports stays as the
        // engine wrote it.
        if (!vm || !vm->IsArray() || vm->Size() != 1) continue;
        const Value* host_port = vm->At(0).IsObject() ? vm->At(0).Field("HostPort") : nullptr;
        std::string text = host_port ? host_port->Str() : "";
        // Empty text, or text that names a protocol, is refused as a VM port. For "80/tcp" bound
        // to "49153", the search uses port 49153 and takes tcp from the label key.
        auto parsed = SplitPortSpec(text);
        if (text.empty() || text.find('/') != std::string::npos || !parsed.ok())
          return base::Errorf("invalid VM port %q", text);
        port = parsed->second;
        auto slash = spec.find('/');
        proto = slash == std::string::npos ? spec : spec.substr(slash + 1);
      }
      auto matches = Matches(id, proto, port, *exposed);
      // Without a match v2 keeps the engine's list. The first scheme goes on to write an empty
      // one, since the engine's entry there names a VM port, not a host port.
      if (v2 && matches.empty()) continue;
      vm_ports.Set(spec, BindingList(matches));
    }
    // Erased only now because the loop above walks these same members.
    labels->EraseIf([](const std::string& k) {
      return k.starts_with(ports::kPortsLabelPrefix) || k == ports::kPortsSchemeLabel;
    });
    return {};
  }

  // The published ports of this container for a protocol and port inside the VM.
  static std::vector<std::pair<std::string, std::string>> Matches(const std::string& id, const std::string& proto,
                                                                  int64_t port,
                                                                  const std::vector<backend::ports::PortForward>& all) {
    std::vector<std::pair<std::string, std::string>> out;
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // A forward belongs to the container if its annotation contains the id, as
    // "norvak-containers/c1" contains "c1". Protocols compare without case, and several matching
    // forwards give several bindings.
    for (const auto& f : all) {
      if (f.Annotation.find(id) != std::string::npos && lower(f.Proto) == lower(proto) && f.InPort == port)
        out.emplace_back(f.OutIp, std::to_string(f.OutPort));
    }
    return out;
  }

  std::shared_ptr<ExposedPortLister> lister_;
};

// Edits answers of any status, so an error answer that is a JSON object gains a Platform field
// too.
class VersionAnswer : public TreeRewriter {
 public:
  explicit VersionAnswer(std::string name) : TreeRewriter("version", false), name_(std::move(name)) {}

 protected:
  base::Error Edit(const Request&, Value& doc) override {
    if (!doc.IsObject()) return kLeaveAlone;
    Value& platform = doc.ObjectField("Platform");
    const Value* cur = platform.Field("Name");
    if (!cur || cur->Str() != name_) platform.SetField("Name", Value::String(name_));
    return {};
  }

 private:
  std::string name_;
};

class SystemInfo : public TreeRewriter {
 public:
  explicit SystemInfo(std::string endpoint) : TreeRewriter("system info", false), endpoint_(std::move(endpoint)) {}

  base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse& resp, Body body) override {
    // Checked before the base class runs, so the body is passed on unread instead of being
    // buffered and parsed.
    if (endpoint_.empty()) return body;
    return TreeRewriter::ResponseRewrite(sent, resp, std::move(body));
  }

 protected:
  base::Error Edit(const Request&, Value& doc) override {
    if (!doc.IsObject()) return kLeaveAlone;
    const std::string label = "com.norvak.desktop.address=" + endpoint_;
    Value* labels = doc.Field("Labels");
    Value out = Value::Array();
    bool replaced = false, changed = false;
    // If Labels is missing or not an array the loop is skipped, and the list ends up holding just
    // the new label.
    for (size_t i = 0; labels && labels->IsArray() && i < labels->Size(); i++) {
      std::string l = labels->At(i).Str();
      std::string lower = l;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Compared in lower case, so "COM.NORVAK.DESKTOP.ADDRESS=old" is replaced at its own
      // position. Each such label is replaced, so two of them become two equal entries.
      if (lower.starts_with("com.norvak.desktop.address=")) {
        replaced = true;
        changed = changed || l != label;
        out.Push(Value::String(label));
      } else {
        out.Push(labels->At(i));
      }
    }
    if (!replaced) {
      out.Push(Value::String(label));
      changed = true;
    }
    if (changed) doc.SetField("Labels", std::move(out));
    return {};
  }

 private:
  std::string endpoint_;
};

// Moves the requested device from its label back into Options: with "C:\vol" in the label, an
// Options.device of "/host_mnt/c/vol" becomes "C:\vol" and the other options stay.
class VolumeInspect : public TreeRewriter {
 public:
  VolumeInspect() : TreeRewriter("volume inspect", true) {}

 protected:
  base::Error Edit(const Request&, Value& doc) override {
    if (!doc.IsObject()) return kLeaveAlone;
    // An error answer sent with a success status.
    if (const Value* msg = doc.Find("message"); msg && !msg->Str().empty()) return kLeaveAlone;
    Value* labels = doc.Field("Labels");
    const Value* device = labels && labels->IsObject() ? labels->Find(kVolumeDeviceLabel) : nullptr;
    if (!device) return {};
    std::string requested = device->Str();
    doc.ObjectField("Options").Set("device", Value::String(requested));
    labels->EraseIf([](const std::string& k) { return k == kVolumeDeviceLabel; });
    return {};
  }
};

}  // namespace

// Empty strings with loaded set still go through the format and give "Norvak Desktop  ()", with
// two spaces.
std::string PlatformName(const std::string& app_version, const std::string& build_number, bool loaded) {
  if (!loaded) return "Norvak Desktop";
  return base::Sprintf("Norvak Desktop %s (%s)", app_version, build_number);
}

std::shared_ptr<ResponseRewriter> NewContainerInspectRewriter(std::shared_ptr<ExposedPortLister> lister) {
  return std::make_shared<ContainerInspect>(std::move(lister));
}

// Versions are loaded once, here, so the name is fixed for the rewriter's lifetime. A load failure
// is logged and the bare product name is used.
std::shared_ptr<ResponseRewriter> NewVersionRewriter(version::Loader& versions) {
  auto v = versions.Load();
  if (!v.ok()) {
    ProxyLog().Warnf("loading versions: %v", v.error());
    return NewVersionRewriterNamed(PlatformName("", "", false));
  }
  return NewVersionRewriterNamed(PlatformName((*v)->AppVersion, (*v)->BuildNumber, true));
}

std::shared_ptr<ResponseRewriter> NewVersionRewriterNamed(std::string platform_name) {
  return std::make_shared<VersionAnswer>(std::move(platform_name));
}

std::shared_ptr<ResponseRewriter> NewSystemInfoRewriter(std::string cli_api_endpoint) {
  return std::make_shared<SystemInfo>(std::move(cli_api_endpoint));
}

std::shared_ptr<ResponseRewriter> NewVolumeInspectRewriter() { return std::make_shared<VolumeInspect>(); }

}  // namespace norvak::proxy
