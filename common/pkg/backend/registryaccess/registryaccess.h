// The organisation's registry access policy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/time.h"
#include "base/timefield.h"

namespace norvak::backend::registryaccess {

struct Value {
  std::string Key{};
  // The member shares its struct's name, so the struct can't declare a constructor, and operator==
  // must qualify the type as registryaccess::Value.
  std::string Value{};
  bool operator==(const registryaccess::Value&) const = default;
};
BOOST_DESCRIBE_STRUCT(Value, (), (Key, Value))
NORVAK_TAGS(Value, {"Key", R"(json:"key,omitempty")"}, {"Value", R"(json:"value,omitempty")"})

struct Access {
  // An empty list drops its key, so a policy without entries encodes its access as {}.
  std::vector<registryaccess::Value> Allowed{};
  bool operator==(const registryaccess::Access&) const = default;
};
BOOST_DESCRIBE_STRUCT(Access, (), (Allowed))
NORVAK_TAGS(Access, {"Allowed", R"(json:"allowed,omitempty")"})

struct Times {
  // Neither time has omitempty: an unset one is written as 0001-01-01T00:00:00Z, and that text
  // reads back as zero. Test with IsZero() before using it as a moment.
  base::timefield::Time RefreshAfter{};
  base::timefield::Time RefreshGracePeriodEnds{};
  // A plain integer rather than a time field; zero drops the key.
  int64_t RefreshGracePeriodInterval{};
  bool operator==(const registryaccess::Times&) const = default;
};
BOOST_DESCRIBE_STRUCT(Times, (), (RefreshAfter, RefreshGracePeriodEnds, RefreshGracePeriodInterval))
NORVAK_TAGS(Times, {"RefreshAfter", R"(json:"refresh_after")"}, {"RefreshGracePeriodEnds", R"(json:"refresh_grace_period_ends")"}, {"RefreshGracePeriodInterval", R"(json:"refresh_grace_period_interval,omitempty")"})

struct Policy {
  // The type is qualified because the member takes the same name; unqualified, the name would
  // change meaning within the struct.
  registryaccess::Access Access{};
  bool Enabled{};
  registryaccess::Times Times{};
  bool operator==(const registryaccess::Policy&) const = default;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (Access, Enabled, Times))
NORVAK_TAGS(Policy, {"Access", R"(json:"access")"}, {"Enabled", R"(json:"enabled")"}, {"Times", R"(json:"times")"})

}  // namespace norvak::backend::registryaccess

// Adding a record takes a line here and a matching one in codecs.cpp.
NORVAK_JSON_EXTERN(norvak::backend::registryaccess::Value);
NORVAK_JSON_EXTERN(norvak::backend::registryaccess::Access);
NORVAK_JSON_EXTERN(norvak::backend::registryaccess::Times);
NORVAK_JSON_EXTERN(norvak::backend::registryaccess::Policy);
