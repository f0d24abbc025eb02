// The transformation language as far as this system's configurations write it: conditions
// (comparisons of paths and literals, IsMatch, and, or, not) and the statements of the transform
// processor (set, delete_key, delete_matching_keys and keep_keys, with Concat and ParseJSON
// values and a where condition). Anything else does not parse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector::ottl {

// Span: `name` is the span's; Metric: `name` is the metric's; DataPoint: `metric.name`;
// Log: `body` is the record's.
enum class Context { Span, Metric, DataPoint, Log };

namespace pb = opentelemetry::proto;

// What a condition is evaluated on; pointers the context lacks stay null.
struct Target {
  const pb::resource::v1::Resource* resource = nullptr;
  const pb::common::v1::InstrumentationScope* scope = nullptr;
  const pb::trace::v1::Span* span = nullptr;
  const pb::metrics::v1::Metric* metric = nullptr;
  // The span's or the datapoint's attributes.
  const google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attributes = nullptr;
  const pb::logs::v1::LogRecord* log = nullptr;
};

// What a statement may change: the datapoint's or the record's attributes, the record's body.
struct MutableTarget {
  Target read;
  google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attributes = nullptr;
  pb::common::v1::AnyValue* body = nullptr;
};

class Condition {
 public:
  struct Node;
  bool Eval(const Target& t) const;
  explicit Condition(std::shared_ptr<const Node> root) : root(std::move(root)) {}

 private:
  std::shared_ptr<const Node> root;
};

base::Result<Condition> ParseCondition(std::string_view text, Context ctx);

class Statement {
 public:
  struct Impl;
  // Runs the statement when its condition holds; an error when its value cannot be made (text
  // for ParseJSON that is not JSON).
  base::Error Exec(MutableTarget& t) const;
  explicit Statement(std::shared_ptr<const Impl> impl) : impl(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl;
};

// DataPoint and Log only: those are the contexts the configurations change.
base::Result<Statement> ParseStatement(std::string_view text, Context ctx);

}  // namespace norvak::otel::collector::ottl
