/*
 * Maps enumerator numbers to JSON text and back through the protobuf descriptor, so no table of
 * names is kept here. Both readers share one path: UnmarshalJSONEnumValue calls UnmarshalJSONEnum
 * and then also requires the descriptor to name the number.
 */
#include "common/pkg/protosupport/enumjson.h"

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::protosupport {

std::string MarshalJSONEnum(const google::protobuf::EnumDescriptor* d, int32_t v) {
  const google::protobuf::EnumValueDescriptor* value = d->FindValueByNumber(v);
  return nlohmann::json(value != nullptr ? value->name() : std::to_string(v)).dump();
}

base::Result<int32_t> UnmarshalJSONEnum(const google::protobuf::EnumDescriptor* d, std::string_view data,
                                        std::string_view name) {
  // The first byte picks the path, so data must start at the value itself, without leading white
  // space, for a string to be seen as one.
  if (!data.empty() && data.front() == '"') {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(data);
    } catch (const nlohmann::json::exception& e) {
      return base::Errorf("%s", e.what());
    }
    if (!j.is_string()) return base::Errorf("invalid JSON string %s", std::string(data));
    const std::string text = j.get<std::string>();
    const google::protobuf::EnumValueDescriptor* value = d->FindValueByName(text);
    if (value == nullptr) return base::Errorf("unrecognized enum %s value %q", std::string(name), text);
    return value->number();
  }
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_null() && !j.is_discarded()) return 0;
  // The parser holds non-negative literals as unsigned, so each sign has its own range test:
  // 2147483647 passes, while 2147483648 and 1.5 reach the error below.
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(u);
    } else {
      const auto s = j.get<int64_t>();
      if (s >= INT32_MIN && s <= INT32_MAX) return static_cast<int32_t>(s);
    }
  }
  return base::Errorf("cannot unmarshal %#q into enum %s", std::string(data), std::string(name));
}

base::Result<int32_t> UnmarshalJSONEnumValue(const google::protobuf::EnumDescriptor* d, std::string_view data,
                                             int32_t current) {
  // current serves the failure text alone; it is not a fallback value.
  base::Result<int32_t> v = UnmarshalJSONEnum(d, data, EnumString(d, current));
  if (!v.ok()) return v;
  if (d->FindValueByNumber(*v) == nullptr) return base::Errorf("invalid %s value: %d", d->name(), *v);
  return v;
}

}  // namespace norvak::protosupport
