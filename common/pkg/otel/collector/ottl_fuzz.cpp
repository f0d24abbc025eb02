// Conditions and statements come from configuration files; a text that parses evaluates and
// runs without fault.
#include <cstdint>
#include <string_view>

#include "common/pkg/otel/collector/ottl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::otel::collector;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The targets are small and fixed, so only the text varies between runs.
  opentelemetry::proto::resource::v1::Resource res;
  auto* kv = res.add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("compose");
  opentelemetry::proto::trace::v1::Span span;
  span.set_name("cli/up");
  // Slots a context lacks are passed as null, so a condition that names a log body or a metric
  // meets a null pointer here.
  for (auto ctx : {ottl::Context::Span, ottl::Context::DataPoint}) {
    if (auto c = ottl::ParseCondition(in, ctx); c.ok()) (void)c->Eval({&res, nullptr, &span, nullptr, &span.attributes()});
  }
  opentelemetry::proto::logs::v1::LogRecord rec;
  // The body is a map whose "sum" holds a map with the key "asInt" and no value set, so a path can
  // descend two levels and end at an unset value.
  auto* body = rec.mutable_body()->mutable_kvlist_value()->add_values();
  body->set_key("sum");
  body->mutable_value()->mutable_kvlist_value()->add_values()->set_key("asInt");
  rec.add_attributes()->set_key("a");
  for (auto ctx : {ottl::Context::DataPoint, ottl::Context::Log}) {
    if (auto st = ottl::ParseStatement(in, ctx); st.ok()) {
      // Only the log context gets a body to write to; with datapoints the last slot is null.
      ottl::MutableTarget t{{&res, nullptr, nullptr, nullptr, &rec.attributes(), &rec}, rec.mutable_attributes(),
                            ctx == ottl::Context::Log ? rec.mutable_body() : nullptr};
      st->Exec(t).IgnoreError();
    }
  }
  return 0;
}
