// Record descriptors: Boost.Describe for the members, plus a table of Go-style struct tags.
//
//   struct PingResponse { int64_t ServerTime = 0; };
//   BOOST_DESCRIBE_STRUCT(PingResponse, (), (ServerTime))
//   NORVAK_TAGS(PingResponse, {"ServerTime", R"(json:"serverTime")"})
//
// Both macros go in the namespace of the record. A record nested in a class uses
// BOOST_DESCRIBE_NESTED_STRUCT and NORVAK_NESTED_TAGS inside the class. Base classes listed in
// BOOST_DESCRIBE_STRUCT play the part of Go's embedded structs.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <boost/describe/bases.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

namespace norvak::base {

struct FieldTag {
  std::string_view field;
  std::string_view tag;
};

// A struct tag such as `json:"name,omitempty" yaml:"name"` (Go's reflect.StructTag).
struct StructTag {
  std::string_view raw;
  // The value under key; nullopt when the key is absent. Values are returned as written
  // between the quotes (tags never need escapes in practice).
  std::optional<std::string_view> Lookup(std::string_view key) const;
  std::string_view Get(std::string_view key) const { return Lookup(key).value_or(std::string_view()); }
};

// The key that finds a record's tag table by argument-dependent lookup: it names exactly T, so a
// derived record never picks up its base's table.
template <typename T>
struct TagKey {};

template <typename T>
concept IsDescribed = boost::describe::has_describe_members<T>::value;

namespace detail {
// Fallback for records without a tag table.
template <typename T>
std::span<const FieldTag> norvak_tags_fn(TagKey<T>) {
  return {};
}
template <typename T>
std::span<const FieldTag> TagsOf() {
  return norvak_tags_fn(TagKey<T>{});
}
}  // namespace detail

// The tag of one field of T (declared in T itself, not in its bases).
template <typename T>
StructTag FieldTagOf(std::string_view field) {
  for (const FieldTag& t : detail::TagsOf<T>()) {
    if (t.field == field) return StructTag{t.tag};
  }
  return StructTag{};
}

// reflect.StructTag.Lookup on a field of T: TagOf<T>("ServerTime", "json") -> "serverTime".
template <typename T>
std::optional<std::string_view> TagOf(std::string_view field, std::string_view key) {
  return FieldTagOf<T>(field).Lookup(key);
}

// Visits every described field of obj: the fields of its described bases first (recursively,
// in the order the bases are listed), then its own members in declaration order. f is called as
// f(std::string_view name, StructTag tag, auto& value); value is const when obj is.
template <typename T, typename F>
void ForEachField(T& obj, F&& f) {
  using U = std::remove_const_t<T>;
  static_assert(IsDescribed<U>, "ForEachField needs a record described with BOOST_DESCRIBE_STRUCT");
  boost::mp11::mp_for_each<boost::describe::describe_bases<U, boost::describe::mod_public>>([&](auto b) {
    using Base = typename decltype(b)::type;
    if constexpr (IsDescribed<Base>) {
      using Ref = std::conditional_t<std::is_const_v<T>, const Base&, Base&>;
      ForEachField(static_cast<Ref>(obj), f);
    }
  });
  boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>([&](auto d) {
    f(std::string_view(d.name), FieldTagOf<U>(d.name), obj.*d.pointer);
  });
}

}  // namespace norvak::base

#define NORVAK_TAGS(T, ...)                                                                       \
  [[maybe_unused]] inline std::span<const ::norvak::base::FieldTag> norvak_tags_fn(              \
      ::norvak::base::TagKey<T>) {                                                                \
    static constexpr ::norvak::base::FieldTag kTags[] = {__VA_ARGS__};                            \
    return kTags;                                                                                 \
  }

#define NORVAK_NESTED_TAGS(T, ...)                                                                \
  [[maybe_unused]] friend std::span<const ::norvak::base::FieldTag> norvak_tags_fn(              \
      ::norvak::base::TagKey<T>) {                                                                \
    static constexpr ::norvak::base::FieldTag kTags[] = {__VA_ARGS__};                            \
    return kTags;                                                                                 \
  }
