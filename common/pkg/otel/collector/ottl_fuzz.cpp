// Conditions come from configuration files; a text that parses evaluates without fault.
#include <cstdint>
#include <string_view>

#include "common/pkg/otel/collector/ottl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::otel::collector;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  opentelemetry::proto::resource::v1::Resource res;
  auto* kv = res.add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("compose");
  opentelemetry::proto::trace::v1::Span span;
  span.set_name("cli/up");
  for (auto ctx : {ottl::Context::Span, ottl::Context::DataPoint}) {
    if (auto c = ottl::ParseCondition(in, ctx); c.ok()) (void)c->Eval({&res, nullptr, &span, nullptr, &span.attributes()});
  }
  return 0;
}
