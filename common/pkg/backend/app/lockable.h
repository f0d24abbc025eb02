// Lockable setting values of the backend API: a setting's value paired with the flag that tells
// whether the administrator fixed it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_types.h"  // base::json::Any; the bodies that need it are in lockable.cpp

namespace norvak::backend::app {

// An engine daemon configuration object.
using NorvakdConfiguration = std::map<std::string, base::json::Any>;

// The operations every lockable record offers. GetLockable copies the record; GetLockableValue
// gives the bare value untyped; WithValue keeps a locked receiver and otherwise takes the other
// record's value (never its lock).
struct LockableBool {
  bool Locked = false;
  bool Value = false;

  LockableBool GetLockable() const { return *this; }
  base::json::Any GetLockableValue() const;
  LockableBool WithValue(const LockableBool& other) const;
  bool operator==(const LockableBool&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableBool, (), (Locked, Value))
NORVAK_TAGS(LockableBool, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct LockableInt {
  bool Locked = false;
  int64_t Value = 0;

  LockableInt GetLockable() const { return *this; }
  base::json::Any GetLockableValue() const;
  LockableInt WithValue(const LockableInt& other) const;
  bool operator==(const LockableInt&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableInt, (), (Locked, Value))
NORVAK_TAGS(LockableInt, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct LockableString {
  bool Locked = false;
  std::string Value;

  LockableString GetLockable() const { return *this; }
  base::json::Any GetLockableValue() const;
  LockableString WithValue(const LockableString& other) const;
  bool operator==(const LockableString&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableString, (), (Locked, Value))
NORVAK_TAGS(LockableString, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct LockableStringArray {
  std::vector<std::string> AllowedValues;
  bool Locked = false;
  std::vector<std::string> Value;

  LockableStringArray GetLockable() const { return *this; }
  base::json::Any GetLockableValue() const;
  // An unlocked receiver also takes the other record's allowed values.
  LockableStringArray WithValue(const LockableStringArray& other) const;
  bool operator==(const LockableStringArray&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableStringArray, (), (AllowedValues, Locked, Value))
NORVAK_TAGS(LockableStringArray, {"AllowedValues", R"(json:"allowedValues,omitempty")"},
            {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct LockableNorvakdConfiguration {
  bool Locked = false;
  NorvakdConfiguration Value;

  LockableNorvakdConfiguration GetLockable() const;
  base::json::Any GetLockableValue() const;
  LockableNorvakdConfiguration WithValue(const LockableNorvakdConfiguration& other) const;
  bool operator==(const LockableNorvakdConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableNorvakdConfiguration, (), (Locked, Value))
NORVAK_TAGS(LockableNorvakdConfiguration, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

// The mark of a lockable record field: a record that answers GetLockableValue. The test looks at
// the declared type only, so that it holds where the JSON library's header is not included.
template <typename T>
concept Lockable = requires(const T& v) {
  requires std::same_as<decltype(v.GetLockableValue()), base::json::Any>;
};
// A record that failed the test would pass for a plain value wherever settings are flattened.
static_assert(Lockable<LockableBool> && Lockable<LockableNorvakdConfiguration> && !Lockable<bool>);

}  // namespace norvak::backend::app
