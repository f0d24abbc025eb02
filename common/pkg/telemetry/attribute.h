// Span and metric attributes, and the conversion of values of any kind into one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json_types.h"

namespace norvak::telemetry {

using AttributeValue = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<bool>,
                                    std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

// One attribute. An empty key marks an invalid attribute, which spans and metrics skip.
struct Attribute {
  std::string key;
  AttributeValue value;

  bool Valid() const { return !key.empty() && !std::holds_alternative<std::monostate>(value); }
  friend bool operator==(const Attribute&, const Attribute&) = default;
};
using Attributes = std::vector<Attribute>;

// The attribute of a decoded JSON value: its scalar kind, or its compact JSON text for arrays
// and objects; null gives an invalid attribute.
Attribute KeyValueOfJSON(std::string key, const base::json::Any& value);

namespace internal {
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
inline constexpr bool kIsWordInt = std::is_same_v<T, long> || std::is_same_v<T, long long>;
}  // namespace internal

// The attribute of a value of dynamic kind: booleans, 64-bit integers, 64-bit floats and
// texts (and lists of each) keep their kind; a value with a text form becomes that text;
// anything else (a 32-bit or unsigned integer, a null value) gives an invalid attribute.
template <typename T>
Attribute KeyValue(std::string key, const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return {std::move(key), value};
  } else if constexpr (internal::kIsWordInt<V>) {
    return {std::move(key), static_cast<int64_t>(value)};
  } else if constexpr (std::is_same_v<V, double>) {
    return {std::move(key), value};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<V, std::nullptr_t>) {
    return {std::move(key), std::string(std::string_view(value))};
  } else if constexpr (std::is_same_v<V, std::vector<bool>> || std::is_same_v<V, std::vector<double>> ||
                       std::is_same_v<V, std::vector<std::string>>) {
    return {std::move(key), value};
  } else if constexpr (std::is_same_v<V, std::vector<long>> || std::is_same_v<V, std::vector<long long>>) {
    return {std::move(key), std::vector<int64_t>(value.begin(), value.end())};
  } else if constexpr (std::is_same_v<V, base::json::Any>) {
    return KeyValueOfJSON(std::move(key), value);
  } else if constexpr (internal::HasString<V>) {
    return {std::move(key), std::string(value.String())};
  } else {
    return {};
  }
}

// A text form of the value for logs and tests.
std::string ToString(const AttributeValue& value);

}  // namespace norvak::telemetry
