#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/content.h"
#include "common/cmd/corehost/internal/settingsloader/settings/internal.h"
#include "common/cmd/corehost/internal/settingsloader/settings/schema.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::settings {

namespace {

// The type name of a value as provider data carries it (numbers decode as float64 in JSON).
std::string_view DataTypeName(const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
      return "<nil>";
    case Any::value_t::boolean:
      return "bool";
    case Any::value_t::number_integer:
    case Any::value_t::number_unsigned:
      return "int";
    case Any::value_t::number_float:
      return "float64";
    case Any::value_t::string:
      return "string";
    case Any::value_t::array:
      return "[]interface {}";
    case Any::value_t::object:
      return "map[string]interface {}";
    default:
      return "unknown";
  }
}

// convertSlice: a list of strings with the same elements; the elements are not converted.
std::optional<Any> convertSlice(const Any& value, ValueType t) {
  if (!HoldsType(value, t)) {
    Log().Errorf("convert %q to %s: %v", value.dump(), TypeName(t), "list elements are not strings");
    return std::nullopt;
  }
  return value;
}

// The Go type of a value in an engine configuration: lists the program makes are typed string
// lists, while the configuration holds lists as decoded from JSON.
std::string_view MergeTypeName(const Any& v, bool program_made) {
  if (v.is_array()) return program_made ? "[]string" : "[]interface {}";
  if (v.is_number()) return "float64";
  return DataTypeName(v);
}

// A value outside its setting's range is refused like a value of another type: it would be
// saved and reach the VM's configuration otherwise.
base::Error checkRange(std::string_view key, const Entry& entry) {
  std::optional<ValueRange> range = RangeOf(key);
  if (!range) return {};
  const Any* value = std::get_if<Any>(&entry);
  if (const lockable* rec = std::get_if<lockable>(&entry)) value = &rec->Value;
  if (!value || !value->is_number_integer()) return {};
  const int64_t v = value->get<int64_t>();
  if (v < range->Min) return base::Errorf("value %d is below the minimum %d", v, range->Min);
  if (v > range->Max) return base::Errorf("value %d is above the maximum %d", v, range->Max);
  return {};
}

}  // namespace

std::optional<Any> tryToConvert(const Any& value, ValueType t) {
  auto fail = [&](std::string_view reason) -> std::optional<Any> {
    Log().Errorf("convert %q to %s: %v", value.dump(), TypeName(t), reason);
    return std::nullopt;
  };
  switch (t) {
    case ValueType::Int:
    case ValueType::Int64:
      if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("value out of range");
        return Any(static_cast<int64_t>(u));
      }
      if (value.is_number_integer()) return Any(value.get<int64_t>());
      if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());
        // 2^63 is the first double outside int64.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
          return fail("value out of range");
        }
        return Any(static_cast<int64_t>(d));
      }
      break;
    case ValueType::StringList:
      if (HoldsType(value, t)) return value;
      break;
    default:
      if (HoldsType(value, t)) return value;
      break;
  }
  return fail(base::Sprintf("cannot convert %s to %s", DataTypeName(value), TypeName(t)));
}

base::Error mergeConfigs(Map& target, const Map& source) {
  std::vector<base::Error> errs;
  for (const auto& [key, value] : source) {
    if (value.is_null()) {
      target.erase(key);
      continue;
    }
    auto it = target.find(key);
    if (it == target.end()) {
      target.emplace(key, value);
      continue;
    }
    std::string_view got = MergeTypeName(value, true);
    std::string_view defined = MergeTypeName(it->second, false);
    if (got != defined) {
      errs.push_back(
          base::Errorf("%s type mismatch, got %v but defined as %v in daemonconfigfile struct", key, got, defined));
      continue;
    }
    it->second = value;
  }
  return base::Join(std::move(errs));
}

base::Partial<bool> content::Override(const Data& values, std::string_view source) {
  Log().Infof("overriding settings store values with values from %s", source);
  std::vector<std::string> changed_keys;
  std::vector<base::Error> errs;
  bool changed = false;
  for (const auto& [key, entry] : values) {
    std::optional<size_t> index = KeyIndex(key);
    if (!index) {
      errs.push_back(base::Errorf("unknown settings field %q", key));
      continue;
    }
    const SchemaEntry& schema = SchemaEntries()[*index];
    const std::string name(schema.Key);
    if (std::holds_alternative<EmptyRef>(entry)) {
      members_[*index].reset();
      continue;
    }
    Entry value = entry;
    if (Any* plain = std::get_if<Any>(&value)) {
      if (plain->is_null() && schema.Type == ValueType::StringList) *plain = Any::array();
      if (!HoldsType(*plain, schema.Type)) {
        Log().Warnf("converting %s from type %s to expected %s type", name, DataTypeName(*plain), TypeName(schema.Type));
        std::optional<Any> converted = schema.Type == ValueType::StringList ? convertSlice(*plain, schema.Type)
                                                                              : tryToConvert(*plain, schema.Type);
        if (!converted) {
          // The setting keeps its value: it never holds a value of another type.
          errs.push_back(base::Errorf("updating %q: cannot convert %s to %s", name, DataTypeName(*plain),
                                      TypeName(schema.Type)));
          continue;
        }
        *plain = std::move(*converted);
        Log().Warnf("converted %s to %s", name, TypeName(schema.Type));
      }
    } else if (const lockable* rec = std::get_if<lockable>(&value); !HoldsType(rec->Value, schema.Type)) {
      errs.push_back(base::Errorf("updating %q: locked value of type %s, expected %s", name,
                                  DataTypeName(rec->Value), TypeName(schema.Type)));
      continue;
    }
    if (base::Error err = checkRange(schema.Key, value)) {
      errs.push_back(base::Errorf("updating %q: %v", name, err));
      continue;
    }
    if (!members_[*index]) members_[*index].emplace(schema.Type);
    setting& s = *members_[*index];
    bool setting_changed = false;
    if (base::Error err = s.Override(value, source, &setting_changed)) {
      errs.push_back(Errors().Wrapf(err, "updating %q", name));
    }
    if (setting_changed) {
      Log().Infof("%s: %s", name, obfuscate::ObfuscateKV(name, s.Value).dump());
      changed_keys.push_back(name);
      changed = true;
    }
  }
  Log().Infof("updated settings store values (source = %q): %v", source, changed_keys);
  if (!changed_keys.empty()) adjustInterdependentSettings(changed_keys);
  return {changed, base::Join(std::move(errs))};
}

void content::adjustInterdependentSettings(const std::vector<std::string>& changed) {
  auto was_changed = [&](std::string_view key) {
    return std::any_of(changed.begin(), changed.end(), [&](const std::string& k) { return base::EqualFold(k, key); });
  };
  Map entries;
  if (const setting* add = member("addHostNorvakInternalRegistry"); add && add->Value == true) {
    const std::string host = std::string(kHostInternalName) + ":5000";
    entries["insecure-registries"] = Any::array({host});
    entries["registry-mirrors"] = Any::array({"http://" + host});
  }
  if (was_changed("addHostNorvakInternalRegistry") || was_changed("windowsContainersDefaultDataRoot") ||
      was_changed("linuxNorvakdConfiguration") || was_changed("windowsNorvakdConfiguration")) {
    std::vector<base::Error> errs;
    auto merge_into = [&](setting& config) {
      Map target = config.Value.get<Map>();
      errs.push_back(mergeConfigs(target, entries));
      config.Value = Any(std::move(target));
    };
    if (setting* linux = member("linuxNorvakdConfiguration"); linux && !entries.empty()) merge_into(*linux);
    if (setting* windows = member("windowsNorvakdConfiguration")) {
      if (const setting* root = member("windowsContainersDefaultDataRoot")) entries["data-root"] = root->Value;
      merge_into(*windows);
    }
    if (base::Error err = base::Join(std::move(errs))) Log().Errorf("merging configs: %v", err);
  }
  auto follow = [&](std::string_view root_key, std::string_view folder_key) {
    const setting* root = member(root_key);
    setting* folder = member(folder_key);
    if (!was_changed(root_key) || !root || !folder) return;
    if (folder->Source == "defaults") folder->Value = root->Value;
    folder->DefaultValue = root->Value;
    folder->Source = root->Source;
  };
  follow("wslDefaultDataRoot", "CustomWslDistroDir");
  follow("hypervDefaultDataRoot", "DataFolder");
}

base::Partial<bool> OverrideData(SettingsStore& store, const Data& data, std::string_view source) {
  Log().Infof("updating settings store from %s", source);
  base::Partial<bool> result = store.Override(data, source);
  Log().Infof("settings store updated from %s", source);
  return result;
}

}  // namespace norvak::corehost::settings
