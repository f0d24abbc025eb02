// The settings content: every setting the backend knows, each a lockable value with its default,
// source, lock and allowed values, and the operations through which providers, the loader and
// components read and override it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/panic.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/traits.h"
#include "common/pkg/backend/app/lockable.h"
#include "common/pkg/sysenv/sysenv.h"

namespace norvak::corehost::settings {

using Any = base::json::Any;
// An engine daemon configuration: the value type of the two map settings.
using Map = backend::app::NorvakdConfiguration;

// ---- Schema -------------------------------------------------------------------------------

// The six value types a setting can hold. Int and Int64 are both 64-bit signed integers; Int64
// marks the four points in time, which have no lockable (grouped-form) view.
enum class ValueType { Bool, Int, Int64, String, StringList, Map };

// The type's name as the settings code prints it: "bool", "int", "int64", "string",
// "[]string", "map[string]interface {}".
std::string_view TypeName(ValueType t);

struct KeyInfo {
  std::string_view Key;  // exactly as the schema spells it
  ValueType Type;
};

// Every settings key with its value type, in declaration order (164 entries).
std::span<const KeyInfo> Schema();

// The schema entry whose key equals key without regard to case.
std::optional<KeyInfo> FindKey(std::string_view key);

// A key beginning with a lower-case letter is private: never written to the user's store.
bool IsPrivateKey(std::string_view key);

// Whether a record field of C++ type F can hold a setting of type t (for record validation).
template <typename F>
bool IsFieldTypeOf(ValueType t) {
  switch (t) {
    case ValueType::Bool:
      return std::is_same_v<F, bool>;
    case ValueType::Int:
    case ValueType::Int64:
      return std::is_same_v<F, int64_t>;
    case ValueType::String:
      return std::is_same_v<F, std::string>;
    case ValueType::StringList:
      return std::is_same_v<F, std::vector<std::string>>;
    case ValueType::Map:
      return std::is_same_v<F, Map>;
  }
  return false;
}

// ---- Lock records and provider data --------------------------------------------------------

// The lock record in which policies hand a setting its value, its lock and its allowed values;
// also the untyped view of a setting.
struct lockable {
  bool Locked = false;
  Any Value;
  std::optional<Any> AllowedValues;  // never written to JSON
};
BOOST_DESCRIBE_STRUCT(lockable, (), (Locked, Value, AllowedValues))
NORVAK_TAGS(lockable, {"Locked", R"(json:"locked")"}, {"Value", R"(json:"value")"},
            {"AllowedValues", R"(json:"-")"})

// A record member of reference type left unset: overriding with it removes the setting.
struct EmptyRef {
  bool operator==(const EmptyRef&) const = default;
};

// One value of provider data: a plain value (JSON null included), a lock record, or an empty
// reference.
using Entry = std::variant<Any, lockable, EmptyRef>;

// Provider data: settings key (any case) -> value.
using Data = std::map<std::string, Entry>;

// ---- The lockable setting --------------------------------------------------------------------

// The grouped-form view of a setting (AsLockable).
using LockableRecord =
    std::variant<backend::app::LockableBool, backend::app::LockableInt, backend::app::LockableString,
                 backend::app::LockableStringArray, backend::app::LockableNorvakdConfiguration>;

// (allowed values or nullopt, candidate value) -> value to store, or an error.
using AllowedValuesFilterFn =
    std::function<base::Result<Any>(const std::optional<Any>& allowed, const Any& value)>;

// One setting. Value and DefaultValue always hold a JSON value of the setting's type (an integer,
// a boolean, a string, an array of strings or an object); nothing stores a value of another type.
class setting {
 public:
  // A setting holding the zero value of t, unlocked, with an empty source.
  explicit setting(ValueType t);

  ValueType Type() const { return type_; }

  Any Value;
  bool Locked = false;
  std::string Source;
  std::string Description;
  std::optional<Any> AllowedValues;
  AllowedValuesFilterFn AllowedValuesFilter;
  bool Readonly = false;
  Any DefaultValue;

  // Applies a plain value (already of the setting's type) or a lock record from source.
  // changed, when given, is set to whether the value now differs from before.
  base::Error Override(const Entry& value, std::string_view source, bool* changed = nullptr);
  // The grouped-form record of the value ("DefaultValue" selects the default). An int64 setting
  // has none: asking is a programming error (base::Panic "unsupported lockable type int64").
  LockableRecord AsLockable(std::string_view selector) const;
  lockable AsNonTypedLockable() const;
  void Reset() { Value = DefaultValue; }

  // JSON: the bare current value.
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);

 private:
  ValueType type_;
};

// Whether v is a JSON value of type t (integers for Int and Int64, an array of strings for
// StringList, an object for Map).
bool HoldsType(const Any& v, ValueType t);

// ---- Conversion and engine-configuration merge --------------------------------------------

// Brings a plain value to type t: numbers convert into one another (a fraction is cut towards
// zero); booleans, strings and numbers do not. Logs "convert %q to %s: %v" and gives nothing
// when it cannot.
std::optional<Any> tryToConvert(const Any& value, ValueType t);

// Merges source into target in place: null deletes, same type replaces, absent adds, another
// type is an error naming the key and both types (the other entries still merge). The source's
// lists are made by the program (typed string lists) and never match a list in the target.
base::Error mergeConfigs(Map& target, const Map& source);

// ---- Host facts the defaults depend on -----------------------------------------------------

struct HostInfo {
  bool IsWindowsHome = false;
  int64_t Cpus = 0;                 // logical processors available to this process
  std::string CustomWslDistroDir;   // local application-data folder + "wsl", or empty
  bool HasAdminOptions = false;     // the administrator settings file exists
  std::string InstallType = "undefined";
  // The VM data folder (made absolute by Initialize).
  std::function<base::Result<std::string>()> VMDir;
  // The container-isolation host check, given the WSL engine switch.
  std::function<base::Result<bool>(bool wsl_engine_enabled)> IsolationSupported;
};

// The facts of this machine and process.
HostInfo CurrentHost(bool is_windows_home);

// ---- The settings content -------------------------------------------------------------------

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // Current values of every present key, or of the present keys equal to one of keys (any case).
  // The values are copies.
  virtual std::map<std::string, Any> AsMap(const std::vector<std::string>& keys = {}) const = 0;
  // Every key of the schema with its value type, present or absent.
  virtual std::map<std::string, ValueType> GetAllowedSettingsMap() const = 0;
  virtual base::Error Initialize() = 0;
  // Applies provider data; (whether anything changed, the join of every failure).
  virtual base::Partial<bool> Override(const Data& values, std::string_view source) = 0;
  // What the user's settings file holds.
  virtual std::map<std::string, Any> PublicSettings() const = 0;

  // The present setting of a key (any case), or null.
  virtual const setting* Find(std::string_view key) const = 0;
  // Key -> untyped lock record of every present key.
  virtual std::map<std::string, lockable> asLockableMap() const = 0;
  // One JSON object of every present key's bare value, keys in order.
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// The content with the schema's defaults; startup, when given, is applied under the source
// "startupSettings" (its result is not looked at).
std::unique_ptr<SettingsStore> New(const Data* startup, HostInfo host);

// ---- Records: typed fill and conversion to provider data ------------------------------------

namespace detail {
template <typename F>
void FillField(F& field, const setting& s, std::string_view selector) {
  const Any& v = selector == "DefaultValue" ? s.DefaultValue : s.Value;
  if constexpr (backend::app::Lockable<F>) {
    LockableRecord rec = s.AsLockable(selector);
    if (!std::holds_alternative<F>(rec)) base::ThrowPanic("lockable record of the wrong type for a setting");
    field = std::get<F>(std::move(rec));
  } else if constexpr (base::IsOptional<F>::value) {
    field = v.template get<typename F::value_type>();
  } else if constexpr (base::IsSharedPtr<F>::value) {
    field = std::make_shared<typename F::element_type>(v.template get<typename F::element_type>());
  } else {
    field = v.template get<F>();
  }
}

template <typename R>
void Fill(const SettingsStore& store, R& record, std::string_view selector) {
  base::ForEachField(record, [&](std::string_view name, base::StructTag, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (base::IsDescribed<F> && !backend::app::Lockable<F>) {
      Fill(store, field, selector);
    } else {
      if (const setting* s = store.Find(name)) FillField(field, *s, selector);
    }
  });
}
}  // namespace detail

// Fills every member of record whose name is a settings key (any case) with the current value;
// nested records are filled by the same rules, unknown names and absent settings left alone.
template <typename R>
void Get(const SettingsStore& store, R& record) {
  detail::Fill(store, record, "Value");
}
// As Get, with the default values.
template <typename R>
void GetDefaults(const SettingsStore& store, R& record) {
  detail::Fill(store, record, "DefaultValue");
}

// A record as provider data: member names as keys, nested records flattened into the same map,
// lockable records as their plain value (a record cannot lock), unset references as EmptyRef.
template <typename R>
Data toMap(const R& record) {
  Data out;
  base::ForEachField(record, [&](std::string_view name, base::StructTag, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (backend::app::Lockable<F>) {
      out.insert_or_assign(std::string(name), Entry(field.GetLockableValue()));
    } else if constexpr (base::IsDescribed<F>) {
      for (auto& [k, v] : toMap(field)) out.insert_or_assign(k, std::move(v));
    } else if constexpr (base::IsOptional<F>::value || base::IsSharedPtr<F>::value) {
      if (field) {
        out.insert_or_assign(std::string(name), Entry(Any(*field)));
      } else {
        out.insert_or_assign(std::string(name), Entry(EmptyRef{}));
      }
    } else {
      out.insert_or_assign(std::string(name), Entry(Any(field)));
    }
  });
  return out;
}

// Overrides the content with a record (toMap), logging before and after.
base::Partial<bool> OverrideData(SettingsStore& store, const Data& data, std::string_view source);
template <typename R>
base::Partial<bool> OverrideStruct(SettingsStore& store, const R& record, std::string_view source) {
  return OverrideData(store, toMap(record), source);
}

// ---- Allowed shared directories --------------------------------------------------------------

// A leading "$NAME" of a Windows path replaced by the variable's value from env (names compared
// without regard to case); the path unchanged when env is null, the name unknown, or there is no
// leading variable.
std::string resolveEnvironmentVarInPath(const sysenv::SystemEnvs* env, std::string_view path);

// Each path cleaned by the Windows rules, with slashes: C:\a\.\b\ -> C:/a/b.
std::vector<std::string> normalizePaths(const std::vector<std::string>& paths);

// An administrator's allowed folder (non-empty) ready to compare: cleaned, its leading variable
// resolved from the system-environment table, with slashes.
std::string PrepareAdminPath(const sysenv::SystemEnvs& env, std::string_view path);

// The filter attached to FilesharingDirectories: keeps the folders that lie inside an allowed one,
// normalised; with no allowed values the value passes untouched. Never fails.
base::Result<Any> AllowedFilesharingDirectoriesFilter(const std::optional<Any>& allowed, const Any& value);

}  // namespace norvak::corehost::settings
