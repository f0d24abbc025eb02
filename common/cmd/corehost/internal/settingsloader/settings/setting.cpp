#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/settings/internal.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::settings {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("settingsstore");
  return log;
}

const errordef::Helper& Errors() {
  static const errordef::Helper helper = errordef::NewHelper("settingsstore", {});
  return helper;
}

namespace {

Any ZeroValue(ValueType t) {
  switch (t) {
    case ValueType::Bool:
      return false;
    case ValueType::Int:
    case ValueType::Int64:
      return int64_t{0};
    case ValueType::String:
      return "";
    case ValueType::StringList:
      return Any::array();
    case ValueType::Map:
      return Any::object();
  }
  return nullptr;
}

base::Error WrongType(const Any& v, ValueType t) {
  return base::Errorf("value %s is not of type %s", v.dump(), TypeName(t));
}

}  // namespace

bool HoldsType(const Any& v, ValueType t) {
  switch (t) {
    case ValueType::Bool:
      return v.is_boolean();
    case ValueType::Int:
    case ValueType::Int64:
      return v.is_number_integer();
    case ValueType::String:
      return v.is_string();
    case ValueType::StringList:
      if (!v.is_array()) return false;
      for (const Any& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case ValueType::Map:
      return v.is_object();
  }
  return false;
}

setting::setting(ValueType t) : Value(ZeroValue(t)), DefaultValue(ZeroValue(t)), type_(t) {}

base::Error setting::Override(const Entry& value, std::string_view source, bool* changed) {
  const Any before = changed ? Value : Any();
  struct Report {
    const setting& s;
    const Any& before;
    bool* changed;
    ~Report() {
      if (changed) *changed = s.Value != before;
    }
  } report{*this, before, changed};

  if (Readonly) {
    Log().Info("provided setting is readonly. It will not be updated.");
    return {};
  }
  if (const lockable* rec = std::get_if<lockable>(&value)) {
    // The content checks types before it calls; a value of another type never gets stored.
    if (!HoldsType(rec->Value, type_)) return WrongType(rec->Value, type_);
    Locked = rec->Locked;
    DefaultValue = rec->Value;
    // A value that the user or another provider set survives an unlocked policy value.
    if (rec->Locked || Source == "defaults" || Source.empty()) Value = rec->Value;
    Source = std::string(source);
    if (!rec->AllowedValues) {
      AllowedValues.reset();
      return {};
    }
    if (!rec->AllowedValues->is_array()) return Errors().New("allowed values must be a slice");
    AllowedValues = rec->AllowedValues;
    if (!AllowedValuesFilter) {
      Value = rec->Value;
      return {};
    }
    base::Result<Any> filtered = AllowedValuesFilter(AllowedValues, Value);
    if (!filtered.ok()) return filtered.error();
    if (!HoldsType(*filtered, type_)) return WrongType(*filtered, type_);
    Value = std::move(*filtered);
    return {};
  }
  const Any* plain = std::get_if<Any>(&value);
  if (!plain) return base::Error::New("an empty reference cannot be applied to a setting");
  if (Locked) return Errors().New("setting is locked by admin");
  Any next = *plain;
  if (AllowedValuesFilter) {
    base::Result<Any> filtered = AllowedValuesFilter(AllowedValues, next);
    if (!filtered.ok()) return filtered.error();
    next = std::move(*filtered);
  }
  if (!HoldsType(next, type_)) return WrongType(next, type_);
  Value = std::move(next);
  Source = std::string(source);
  return {};
}

LockableRecord setting::AsLockable(std::string_view selector) const {
  const Any& v = selector == "DefaultValue" ? DefaultValue : Value;
  switch (type_) {
    case ValueType::Bool:
      return backend::app::LockableBool{Locked, v.get<bool>()};
    case ValueType::Int:
      return backend::app::LockableInt{Locked, v.get<int64_t>()};
    case ValueType::String:
      return backend::app::LockableString{Locked, v.get<std::string>()};
    case ValueType::StringList: {
      backend::app::LockableStringArray rec{{}, Locked, v.get<std::vector<std::string>>()};
      if (AllowedValues && HoldsType(*AllowedValues, ValueType::StringList)) {
        rec.AllowedValues = AllowedValues->get<std::vector<std::string>>();
      }
      return rec;
    }
    case ValueType::Map:
      return backend::app::LockableNorvakdConfiguration{Locked, v.get<Map>()};
    case ValueType::Int64:
      break;
  }
  base::ThrowPanic(base::Sprintf("unsupported lockable type %s", TypeName(type_)));
}

lockable setting::AsNonTypedLockable() const { return lockable{Locked, Value, AllowedValues}; }

base::Result<std::string> setting::MarshalJSON() const { return base::json::Marshal(Value); }

base::Error setting::UnmarshalJSON(std::string_view data) {
  Any v;
  if (base::Error err = base::json::Unmarshal(data, v)) return err;
  // Whole numbers decode as integers; a number with a fraction is no integer setting's value.
  if (!HoldsType(v, type_)) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type %s", v.type_name(), TypeName(type_));
  }
  Value = std::move(v);
  return {};
}

}  // namespace norvak::corehost::settings
