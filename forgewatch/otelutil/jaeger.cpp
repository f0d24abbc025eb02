// The Jaeger trace form of a build's spans, as a Jaeger trace viewer reads it.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "forgewatch/otelutil/otelutil.h"

namespace norvak::forgewatch::otelutil {

namespace {

using OJson = nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so the three members are written as key, type,
// value.
OJson tag(const std::string& key, const char* type, OJson value) {
  OJson t;
  t["key"] = key;
  t["type"] = type;
  t["value"] = std::move(value);
  return t;
}

// The attribute as a tag; none for an invalid one.
std::optional<OJson> keyValueToJaegerTag(const KeyValue& kv) {
  const Value& v = kv.Value;
  switch (v.kind) {
    case Kind::BOOL: return tag(kv.Key, "bool", v.b);
    case Kind::INT64: return tag(kv.Key, "int64", v.i);
    case Kind::FLOAT64: return tag(kv.Key, "float64", v.f);
    case Kind::STRING: return tag(kv.Key, "string", v.s);
    // Lists become string tags holding their JSON text, such as "[true,false]". The elements of a
    // vector<bool> are proxies, so each is copied out as a plain bool first.
    case Kind::BOOLSLICE: {
      OJson a = OJson::array();
      for (bool b : v.bs) a.push_back(b);
      return tag(kv.Key, "string", a.dump());
    }
    case Kind::INT64SLICE: return tag(kv.Key, "string", OJson(v.is).dump());
    case Kind::FLOAT64SLICE: {
      // JSON has no form for NaN or infinity, so a single such element makes the text of the whole
      // list empty.
      for (double d : v.fs) {
        if (!std::isfinite(d)) return tag(kv.Key, "string", "");
      }
      return tag(kv.Key, "string", OJson(v.fs).dump());
    }
    case Kind::STRINGSLICE: return tag(kv.Key, "string", OJson(v.ss).dump());
    default: return std::nullopt;
  }
}

uint64_t micros(const Timestamp& t) {
  // The division cuts to whole microseconds: 1999 ns gives 1.
  const int64_t ns = base::UnixNano(t.t);
  return static_cast<uint64_t>(ns / 1000);
}

// "unknown_service:" and the program's file name, unless the environment names the service.
std::string defaultServiceName() {
  // A variable that is set but empty counts as unset, here and below.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) return name;
  if (const char* attrs = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); attrs && *attrs) {
    std::string_view s = attrs;
    // Walks a comma-separated list of key=value items. For "a=1, service.name =api" the first item
    // does not match; the second key is trimmed of blanks, matches, and "api" is returned. The
    // value is taken as it stands, without trimming, and an item without "=" is skipped.
    while (!s.empty()) {
      const size_t comma = s.find(',');
      std::string_view item = s.substr(0, comma);
      if (const size_t eq = item.find('='); eq != std::string_view::npos) {
        std::string_view k = item.substr(0, eq);
        while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
        while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
        if (k == "service.name") return std::string(item.substr(eq + 1));
      }
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the name is just the prefix with nothing after the colon.
  return "unknown_service:" + (ec ? std::string() : exe.filename().string());
}

OJson ResourceToProcess(const std::vector<KeyValue>& resource, const std::string& defaultName) {
  std::string service;
  OJson tags = OJson::array();
  // resourceOf has already dropped empty keys and kept the last of each key, so service.name turns
  // up at most once.
  for (const auto& kv : resourceOf(resource)) {
    if (kv.Key == "service.name") {
      // A service name that is not a string counts as missing, and the default name takes its
      // place below. Either way it never becomes a tag.
      service = kv.Value.kind == Kind::STRING ? kv.Value.s : "";
      continue;
    }
    if (auto t = keyValueToJaegerTag(kv)) tags.push_back(*t);
  }
  OJson p;
  p["serviceName"] = service.empty() ? defaultName : service;
  // No tags at all is written as null, unlike a span's own tags, which stay an empty array.
  p["tags"] = tags.empty() ? OJson(nullptr) : tags;
  return p;
}

OJson ConvertSpan(const Span& s) {
  OJson tags = OJson::array();
  for (const auto& kv : s.Attributes) {
    if (auto t = keyValueToJaegerTag(kv)) tags.push_back(*t);
  }
  // The version is looked at only when the library has a name; a version alone adds nothing.
  if (!s.InstrumentationLibrary.Name.empty()) {
    tags.push_back(tag("otel.library.name", "string", s.InstrumentationLibrary.Name));
    if (!s.InstrumentationLibrary.Version.empty()) {
      tags.push_back(tag("otel.library.version", "string", s.InstrumentationLibrary.Version));
    }
  }
  // Kind 1, internal, gets no tag. 0 and anything outside 2 to 5 read as "unspecified", so the
  // table is indexed only within its bounds.
  if (s.SpanKind != 1) {
    static const char* kinds[] = {"unspecified", "internal", "server", "client", "producer", "consumer"};
    const char* k = s.SpanKind >= 2 && s.SpanKind <= 5 ? kinds[s.SpanKind] : "unspecified";
    tags.push_back(tag("span.kind", "string", k));
  }
  if (s.Status.Code == 1) {
    tags.push_back(tag("error", "bool", true));
    tags.push_back(tag("otel.status_code", "string", "ERROR"));
  } else if (s.Status.Code == 2) {
    tags.push_back(tag("otel.status_code", "string", "OK"));
  }
  // A description is dropped while the status is unset.
  if (s.Status.Code != 0 && !s.Status.Description.empty()) {
    tags.push_back(tag("otel.status_description", "string", s.Status.Description));
  }
  // Without events the logs are null; with events each one gets an entry, even if its fields are
  // empty.
  OJson logs = nullptr;
  if (!s.Events.empty()) {
    logs = OJson::array();
    for (const auto& e : s.Events) {
      OJson fields = OJson::array();
      if (!e.Name.empty()) fields.push_back(tag("event", "string", e.Name));
      for (const auto& kv : e.Attributes) {
        if (auto t = keyValueToJaegerTag(kv)) fields.push_back(*t);
      }
      if (e.DroppedAttributeCount != 0) {
        fields.push_back(tag("otel.event.dropped_attributes_count", "int64", e.DroppedAttributeCount));
      }
      OJson l;
      l["timestamp"] = micros(e.Time);
      l["fields"] = fields;
      logs.push_back(l);
    }
  }
  OJson refs = OJson::array();
  auto ref = [](const char* type, const SpanContext& c) {
    OJson r;
    r["refType"] = type;
    r["traceID"] = hexOf(c.TraceID.data(), 16);
    r["spanID"] = hexOf(c.SpanID.data(), 8);
    return r;
  };
  // Links come first and the parent last. The parent reference is written for a root span too,
  // then with ids of all zeros.
  for (const auto& l : s.Links) refs.push_back(ref("FOLLOWS_FROM", l.SpanContext));
  refs.push_back(ref("CHILD_OF", s.Parent));
  OJson o;
  o["traceID"] = hexOf(s.SpanContext.TraceID.data(), 16);
  o["spanID"] = hexOf(s.SpanContext.SpanID.data(), 8);
  if (s.SpanContext.TraceFlags != 0) o["flags"] = s.SpanContext.TraceFlags;
  o["operationName"] = s.Name;
  o["references"] = refs;
  o["startTime"] = micros(s.StartTime);
  // An unfinished span ends at the zero time: its duration would wrap, so it is 0.
  const int64_t d = base::UnixNano(s.EndTime.t) - base::UnixNano(s.StartTime.t);
  // The difference is taken in nanoseconds and only then cut: from 1999 to 2001 ns is 2 ns and
  // gives 0, where subtracting the rounded microseconds would give 1.
  o["duration"] = d > 0 ? static_cast<uint64_t>(d / 1000) : uint64_t{0};
  o["tags"] = tags;
  o["logs"] = logs;
  return o;
}

}  // namespace

std::string JaegerData(const Spans& spans) {
  const std::string defaultName = defaultServiceName();
  OJson list = OJson::array();
  std::vector<std::pair<std::string, OJson>> processes;
  for (size_t i = 0; i < spans.size(); i++) {
    // Each span gets a process of its own, p0, p1 and so on, even when two spans share the same
    // resource; the id ties them together.
    const std::string pid = "p" + std::to_string(i);
    processes.emplace_back(pid, ResourceToProcess(spans[i].Resource, defaultName));
    OJson span = ConvertSpan(spans[i]);
    span["processID"] = pid;
    span["warnings"] = nullptr;
    list.push_back(span);
  }
  // The ids sort as text, so p10 comes before p2. The ordered object below keeps this order in the
  // output.
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson procs = OJson::object();
  for (auto& [k, v] : processes) procs[k] = v;
  OJson trace;
  // The zeros keep the first element from being read when there are no spans.
  trace["traceID"] = spans.empty() ? std::string(32, '0') : hexOf(spans[0].SpanContext.TraceID.data(), 16);
  trace["spans"] = list;
  trace["processes"] = procs;
  trace["warnings"] = nullptr;
  OJson out;
  out["data"] = OJson::array({trace});
  // Writes compact JSON. The replace handler turns invalid UTF-8 in a name or value into the
  // replacement character; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> TracesInfo(std::string_view blob, const std::string& format) {
  auto spans = ParseSpanStubs(blob);
  if (!spans.ok()) return spans.error().Wrap("failed to parse craftmill traces");
  if (spans->empty()) return base::Error::New("failed to parse craftmill traces: the trace holds no spans");
  const std::string f = format.empty() ? "otlp" : format;
  OJson head;
  head["traceID"] = hexOf((*spans)[0].SpanContext.TraceID.data(), 16);
  head["format"] = f;
  // The data part is already JSON text, so it is spliced in rather than parsed again: the head
  // {"traceID":"...","format":"otlp"} loses its brace, then gains the data member and a new brace.
  std::string out = head.dump();
  out.pop_back();  // the closing brace: "data" follows
  out += ",\"data\":";
  // Only "jaeger" converts. Any other format gets the spans' own form, while the head still
  // repeats the name that was asked for.
  out += f == "jaeger" ? JaegerData(*spans) : MarshalSpans(*spans);
  out += "}";
  return out;
}

}  // namespace norvak::forgewatch::otelutil
