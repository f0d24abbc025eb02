/*
 * Converts decoded JSON values into attributes and attribute values into text. The metrics code
 * uses both, for metadata and to tell attribute sets apart.
 */
#include "common/pkg/telemetry/attribute.h"

#include "base/format.h"
#include "base/json_any.h"

namespace norvak::telemetry {

Attribute KeyValueOfJSON(std::string key, const base::json::Any& value) {
  if (value.is_boolean()) return {std::move(key), value.get<bool>()};
  if (value.is_number_integer()) return {std::move(key), value.get<int64_t>()};
  if (value.is_number_float()) return {std::move(key), value.get<double>()};
  if (value.is_string()) return {std::move(key), value.get<std::string>()};
  // The key is dropped along with the value, so Valid() is false and callers skip it.
  if (value.is_null()) return {};
  return {std::move(key), value.dump()};
}

std::string ToString(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
          // std::vector<bool> hands out bit proxies instead of real bools, so the elements are
          // copied into ints before printing.
          std::vector<int> ints(v.begin(), v.end());
          return base::Sprint(ints);
        } else {
          return base::Sprint(v);
        }
      },
      value);
}

}  // namespace norvak::telemetry
