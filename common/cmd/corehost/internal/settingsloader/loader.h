// The interface through which the component framework reads and writes all settings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace norvak::corehost::settingsloader {

// The six value types of settings.
enum class ValueType { Bool, Int, Int64, String, StringList, Map };

// The Go-style spelling of a value type, as validation messages print it.
inline std::string_view ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::Bool: return "bool";
    case ValueType::Int: return "int";
    case ValueType::Int64: return "int64";
    case ValueType::String: return "string";
    case ValueType::StringList: return "[]string";
    case ValueType::Map: return "map[string]interface {}";
  }
  return "invalid";
}

// A change set or a settings map: settings key to value.
using Values = std::map<std::string, base::json::Any>;

// A caller's settings record as the loader sees it: its leaf fields (fields of nested plain
// records included) with their declared names. The loader matches names to keys ignoring case.
class RecordRef {
 public:
  virtual ~RecordRef() = default;
  virtual size_t FieldCount() const = 0;
  virtual std::string_view FieldName(size_t i) const = 0;
  // Stores a setting's value into field i; a lockable field also takes the lock flag. A value
  // of another type leaves the field unchanged.
  virtual void SetField(size_t i, const base::json::Any& value, bool locked) = 0;
};

class SettingsLoader {
 public:
  virtual ~SettingsLoader() = default;
  // Fills the record from the current merged settings, under the loader's lock.
  virtual void Get(RecordRef& record) = 0;
  // Every key of the schema, spelled as the schema spells it, with its value type.
  virtual std::map<std::string, ValueType> GetAllowedSettingsMap() = 0;
  // As Get, with the schema's default values.
  virtual void GetDefaults(RecordRef& record) = 0;
  // Every present key with its current value.
  virtual Values GetSettings() = 0;
  virtual base::Error Initialize(const base::Context& ctx) = 0;
  // The loader's only update callback; a later call replaces it.
  virtual void RegisterUpdateCallback(std::function<void()> callback) = 0;
  // Applies values under the source "user-" + source, saves, and then (lock released, in the
  // calling thread) calls the update callback when the values were applied.
  virtual base::Error Update(const Values& values, std::string_view source) = 0;
};

}  // namespace norvak::corehost::settingsloader
