// Lockable setting values of the backend API: a setting's value paired with the flag that tells
// whether the administrator fixed it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"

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
  base::json::Any GetLockableValue() const { return Value; }
  LockableBool WithValue(const LockableBool& other) const;
  bool operator==(const LockableBool&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableBool, (), (Locked, Value))
NORVAK_TAGS(LockableBool, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct LockableInt {
  bool Locked = false;
  int64_t Value = 0;

  LockableInt GetLockable() const { return *this; }
  base::json::Any GetLockableValue() const { return Value; }
  LockableInt WithValue(const LockableInt& other) const;
  bool operator==(const LockableInt&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableInt, (), (Locked, Value))
NORVAK_TAGS(LockableInt, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

struct LockableString {
  bool Locked = false;
  std::string Value;

  LockableString GetLockable() const { return *this; }
  base::json::Any GetLockableValue() const { return Value; }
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
  base::json::Any GetLockableValue() const { return Value; }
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

  LockableNorvakdConfiguration GetLockable() const { return *this; }
  base::json::Any GetLockableValue() const { return Value; }
  LockableNorvakdConfiguration WithValue(const LockableNorvakdConfiguration& other) const;
  bool operator==(const LockableNorvakdConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockableNorvakdConfiguration, (), (Locked, Value))
NORVAK_TAGS(LockableNorvakdConfiguration, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"})

// The mark of a lockable record field: a record that answers GetLockableValue.
template <typename T>
concept Lockable = requires(const T& v) {
  { v.GetLockableValue() } -> std::same_as<base::json::Any>;
};

}  // namespace norvak::backend::app
