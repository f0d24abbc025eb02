// A build's trace: the span records the build engine keeps in a blob (one JSON object per span),
// decoded, written back in their own form ("otlp") or converted to the Jaeger trace form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::forgewatch::otelutil {

struct SpanContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};
  uint8_t TraceFlags = 0;
  bool Remote = false;
};

enum class Kind { INVALID, BOOL, INT64, FLOAT64, STRING, BOOLSLICE, INT64SLICE, FLOAT64SLICE, STRINGSLICE };

struct Value {
  Kind kind = Kind::INVALID;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<bool> bs;
  std::vector<int64_t> is;
  std::vector<double> fs;
  std::vector<std::string> ss;
};

struct KeyValue {
  std::string Key;
  otelutil::Value Value;
};

// A point in time with the offset it was given in.
struct Timestamp {
  base::Time t{};
  int offset = 0;  // seconds east of UTC
};

struct Event {
  std::string Name;
  std::vector<KeyValue> Attributes;
  int64_t DroppedAttributeCount = 0;
  Timestamp Time;
};

struct Link {
  otelutil::SpanContext SpanContext;
  std::vector<KeyValue> Attributes;
  int64_t DroppedAttributeCount = 0;
};

struct Status {
  int Code = 0;  // 0 Unset, 1 Error, 2 Ok
  std::string Description;
};

struct Scope {
  std::string Name;
  std::string Version;
  std::string SchemaURL;
};

struct Span {
  std::string Name;
  otelutil::SpanContext SpanContext;
  otelutil::SpanContext Parent;
  int SpanKind = 0;
  Timestamp StartTime;
  Timestamp EndTime;
  std::vector<KeyValue> Attributes;
  std::vector<Event> Events;
  std::vector<Link> Links;
  otelutil::Status Status;
  int64_t DroppedAttributes = 0;
  int64_t DroppedEvents = 0;
  int64_t DroppedLinks = 0;
  int64_t ChildSpanCount = 0;
  std::vector<KeyValue> Resource;
  Scope InstrumentationLibrary;

  base::Error UnmarshalJSON(std::string_view data);
};

using Spans = std::vector<Span>;

// Every span object of the blob, in order.
base::Result<Spans> ParseSpanStubs(std::string_view data);
// The "otlp" form of the spans.
std::string MarshalSpans(const Spans& spans);
// The resource as the tracing facility builds one: no empty keys or invalid values, the last of
// a key kept, ordered by key.
std::vector<KeyValue> resourceOf(const std::vector<KeyValue>& attrs);
// The whole trace in the Jaeger form ({"data":[trace]}); spans must not be empty.
std::string JaegerData(const Spans& spans);
// {"traceID":...,"format":...,"data":...} of a trace blob; format "jaeger" converts.
base::Result<std::string> TracesInfo(std::string_view blob, const std::string& format);

std::string hexOf(const uint8_t* p, size_t n);

}  // namespace norvak::forgewatch::otelutil
