/*
 * Records the host port bindings of a container create in port labels and leaves in PortBindings
 * what the engine is to publish. RewritePorts edits the parsed JSON in place, in one of two ways
 * chosen by the scheme label: without "v2" it leaves a binding list alone or swaps it whole for
 * one loopback binding, with it V2 sorts the bindings by address. Both append to a port label the
 * request already had. SplitPortSpec is separate and works on strings alone.
 */
#include "common/pkg/proxy/ports_rewriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/ports/ports.h"

namespace norvak::proxy {

namespace {

using jsonedit::Value;

struct Binding {
  std::string ip, port;
};

// An element that is no object or lacks a field still yields a Binding, with empty strings; a list
// that is no array yields none.
std::vector<Binding> BindingsOf(const Value& list) {
  std::vector<Binding> out;
  if (!list.IsArray()) return out;
  for (size_t i = 0; i < list.Size(); i++) {
    const Value& b = list.At(i);
    const Value* ip = b.IsObject() ? b.Field("HostIp") : nullptr;
    const Value* port = b.IsObject() ? b.Field("HostPort") : nullptr;
    out.push_back({ip ? ip->Str() : "", port ? port->Str() : ""});
  }
  return out;
}

Value BindingValue(const std::string& ip, const std::string& port) {
  Value b = Value::Object();
  b.Set("HostIp", Value::String(ip));
  b.Set("HostPort", Value::String(port));
  return b;
}

// The distinct keys of an object in order (a repeated key counts once, with its last value).
std::vector<std::string> Keys(const Value& obj) {
  std::vector<std::string> out;
  for (const auto& m : obj.Members())
    if (std::find(out.begin(), out.end(), m.key) == out.end()) out.push_back(m.key);
  return out;
}

// Whether a binding names a specific host address (not all interfaces, not loopback).
bool HasHostIP(const std::vector<Binding>& list) {
  for (const auto& b : list) {
    auto ip = ports::ParseIP(b.ip);
    if (ip && !ip->unspecified && !ip->loopback) return true;
  }
  return false;
}

std::string LabelValue(const Value* labels, const std::string& key) {
  const Value* v = labels ? labels->Find(key) : nullptr;
  return v ? v->Str() : std::string();
}

class Rewriter : public PortsRewriter {
 public:
  base::Error RewritePorts(Value& hc, Value& config) override {
    Value* pb = hc.Field("PortBindings");
    if (!pb || !pb->IsObject() || pb->Members().empty()) return {};
    const Value* labels = config.Field("Labels");
    if (labels && !labels->IsObject()) labels = nullptr;
    if (LabelValue(labels, std::string(ports::kPortsSchemeLabel)) == "v2") return V2(*pb, config);

    // Held back until the loop ends: hc may lie inside config, so adding a Labels member there
    // could move what pb points to.
    std::vector<std::pair<std::string, std::string>> set_labels;
    for (const std::string& spec : Keys(*pb)) {
      auto list = BindingsOf(*pb->Find(spec));
      bool all_ports = true;
      for (const auto& b : list) all_ports = all_ports && !b.port.empty();
      if (!HasHostIP(list) && all_ports) continue;
      const std::string key = std::string(ports::kPortsLabelPrefix) + spec;
      std::string label = LabelValue(labels, key);
      for (const auto& b : list) {
        std::string entry = ports::JoinHostPort(b.ip.empty() ? "0.0.0.0" : b.ip, b.port.empty() ? "0" : b.port);
        label = label.empty() ? entry : label + "," + entry;
      }
      set_labels.emplace_back(key, label);
      Value one = Value::Array();
      one.Push(BindingValue("127.0.0.1", ""));
      pb->Set(spec, std::move(one));
    }
    for (auto& [k, v] : set_labels) config.ObjectField("Labels").Set(k, Value::String(v));
    return {};
  }

 private:
  static base::Error V2(Value& pb, Value& config) {
    // The "v2" mark was just read from Labels, so the object exists and config gains no member
    // that could move pb.
    Value& labels = config.ObjectField("Labels");
    labels.Set(std::string(ports::kPortsSchemeLabel), Value::String("v2"));
    Value out = Value::Object();
    for (const std::string& spec : Keys(pb)) {
      const std::string key = std::string(ports::kPortsLabelPrefix) + spec;
      std::vector<std::string> entries;
      if (std::string old = LabelValue(&labels, key); !old.empty()) entries.push_back(old);
      Value vm = Value::Array();
      for (const auto& b : BindingsOf(*pb.Find(spec))) {
        entries.push_back(ports::JoinHostPort(b.ip, b.port));
        auto ip = ports::ParseIP(b.ip);
        // A specific host address is served on the host alone; the VM publishes the rest.
        if (!ip) {
          vm.Push(BindingValue("", b.port));
        } else if (ip->unspecified || ip->loopback) {
          vm.Push(BindingValue(ip->text, b.port));
        }
      }
      // A spec with specific addresses alone drops out of the bindings here and lives on in its
      // label.
      if (vm.Size() > 0) out.Set(spec, std::move(vm));
      labels.Set(key, Value::String(base::Join(entries, ",")));
    }
    pb = std::move(out);
    return {};
  }
};

}  // namespace

base::Result<std::pair<std::string, uint16_t>> SplitPortSpec(std::string_view spec) {
  std::string port(spec), proto = "tcp";
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    port = std::string(spec.substr(0, slash));
    if (slash + 1 < spec.size()) proto = std::string(spec.substr(slash + 1));
  }
  if (port.empty() || proto.empty()) return base::Errorf("invalid port spec %q", std::string(spec));
  uint32_t n = 0;
  for (char c : port) {
    // Testing n before the next digit keeps the product within 32 bits: at most 65535 * 10 + 9. A
    // bad character sets n to 65536, so both failures meet in the one range check below.
    if (c < '0' || c > '9' || n > 65535) {
      n = 65536;
      break;
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535)
    return base::Errorf("invalid port spec %q: strconv.ParseUint: parsing %q: %s", std::string(spec), port,
                        port.find_first_not_of("0123456789") == std::string::npos ? "value out of range"
                                                                                   : "invalid syntax");
  return std::pair<std::string, uint16_t>(proto, static_cast<uint16_t>(n));
}

std::shared_ptr<PortsRewriter> NewPortsRewriter() { return std::make_shared<Rewriter>(); }

}  // namespace norvak::proxy
