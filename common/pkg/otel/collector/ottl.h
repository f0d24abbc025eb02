// The conditions of the transformation language as far as this system's configurations write
// them: comparisons of paths and literals, IsMatch, and, or, not. Anything else does not parse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector::ottl {

// Span: `name` is the span's; Metric: `name` is the metric's; DataPoint: `metric.name`.
enum class Context { Span, Metric, DataPoint };

namespace pb = opentelemetry::proto;

// What a condition is evaluated on; pointers the context lacks stay null.
struct Target {
  const pb::resource::v1::Resource* resource = nullptr;
  const pb::common::v1::InstrumentationScope* scope = nullptr;
  const pb::trace::v1::Span* span = nullptr;
  const pb::metrics::v1::Metric* metric = nullptr;
  // The span's or the datapoint's attributes.
  const google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attributes = nullptr;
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

}  // namespace norvak::otel::collector::ottl
