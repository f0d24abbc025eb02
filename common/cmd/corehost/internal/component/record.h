// How the framework sees a component's settings record: its leaf fields (fields of nested plain
// records flattened in place, lockable values as leaves), their names, types and values.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/describe.h"
#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/reflectx/reflectx.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/pkg/backend/app/lockable.h"

namespace norvak::corehost::component {

using settingsloader::ValueType;
using backend::app::Lockable;

// A map setting's value (the engine daemon configurations).
using JSONMap = settings::Map;

namespace detail {

// Whether a field of type F holds a setting of type t: the plain type, a pointer to it, or (for
// the catalogue's checks; validation does not compare them) a lockable of it.
template <typename F>
bool MatchesType(ValueType t) {
  if constexpr (reflectx::PointerTraits<F>::value) {
    return MatchesType<typename reflectx::PointerTraits<F>::Target>(t);
  } else if constexpr (Lockable<F>) {
    return MatchesType<decltype(F::Value)>(t);
  } else {
    return settings::IsFieldTypeOf<F>(t);
  }
}

// Stores a setting's JSON value into a field; a value of another type leaves it unchanged.
template <typename F>
void FromAny(const base::json::Any& v, F& out) {
  if constexpr (std::is_same_v<F, bool>) {
    if (v.is_boolean()) out = v.get<bool>();
  } else if constexpr (std::is_same_v<F, int64_t>) {
    if (v.is_number_integer()) out = v.get<int64_t>();
    else if (v.is_number_float()) out = static_cast<int64_t>(v.get<double>());
  } else if constexpr (std::is_same_v<F, std::string>) {
    if (v.is_string()) out = v.get<std::string>();
  } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
    if (v.is_null()) out.clear();
    if (!v.is_array()) return;
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (!e.is_string()) return;
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  } else if constexpr (std::is_same_v<F, JSONMap>) {
    if (v.is_null()) out.clear();
    if (!v.is_object()) return;
    JSONMap m;
    for (auto it = v.begin(); it != v.end(); ++it) m.emplace(it.key(), *it);
    out = std::move(m);
  } else if constexpr (std::is_same_v<F, base::json::Any>) {
    out = v;
  } else if constexpr (reflectx::PointerTraits<F>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename reflectx::PointerTraits<F>::Target target{};
    FromAny(v, target);
    out = std::move(target);
  } else {
    static_assert(sizeof(F) == 0, "unsupported settings field type");
  }
}

// The plain value of a field as a change set carries it.
template <typename F>
base::json::Any ToAny(const F& v) {
  if constexpr (Lockable<F>) {
    return v.GetLockableValue();
  } else if constexpr (reflectx::PointerTraits<F>::value) {
    return v ? ToAny(*v) : base::json::Any();
  } else if constexpr (std::is_same_v<F, JSONMap>) {
    base::json::Any out = base::json::Any::object();
    for (const auto& [k, e] : v) out[k] = e;
    return out;
  } else {
    return base::json::Any(v);
  }
}

}  // namespace detail

struct LeafField {
  std::string name;
  size_t offset;  // from the start of the record
  std::string type_name;
  bool lockable;
  bool (*matches)(ValueType);
  void (*set)(void* field, const base::json::Any& value, bool locked);
  // Equality of the plain values (a lockable's lock flag takes no part).
  bool (*value_equal)(const void* a, const void* b);
  base::json::Any (*to_any)(const void* field);
};

struct RecordInfo {
  std::string type_name;
  std::vector<LeafField> fields;
};

namespace detail {
template <typename T, typename F>
void AddLeaf(RecordInfo& info, std::string_view name, size_t offset) {
  LeafField leaf{std::string(name), offset, reflectx::TypeNameOf<F>(), Lockable<F>, &MatchesType<F>, nullptr, nullptr, nullptr};
  leaf.set = [](void* field, const base::json::Any& value, bool locked) {
    F& f = *static_cast<F*>(field);
    if constexpr (Lockable<F>) {
      f.Locked = locked;
      FromAny(value, f.Value);
    } else {
      FromAny(value, f);
    }
  };
  leaf.value_equal = [](const void* a, const void* b) {
    const F& fa = *static_cast<const F*>(a);
    const F& fb = *static_cast<const F*>(b);
    if constexpr (Lockable<F>) {
      return reflectx::DeepEqual(fa.GetLockableValue(), fb.GetLockableValue());
    } else {
      return reflectx::DeepEqual(fa, fb);
    }
  };
  leaf.to_any = [](const void* field) { return ToAny(*static_cast<const F*>(field)); };
  info.fields.push_back(std::move(leaf));
}

template <typename R>
void CollectLeaves(RecordInfo& info, const char* base, const R& rec) {
  base::ForEachField(rec, [&](std::string_view name, base::StructTag, const auto& v) {
    using F = std::remove_cvref_t<decltype(v)>;
    if constexpr (reflectx::Record<F> && !Lockable<F>) {
      CollectLeaves(info, base, v);
    } else {
      AddLeaf<R, F>(info, name, static_cast<size_t>(reinterpret_cast<const char*>(&v) - base));
    }
  });
}
}  // namespace detail

// The leaf table of a settings record type, built once.
template <typename T>
const RecordInfo& DescribeRecord() {
  static const RecordInfo info = [] {
    RecordInfo r;
    r.type_name = reflectx::TypeNameOf<T>();
    T sample{};
    detail::CollectLeaves(r, reinterpret_cast<const char*>(&sample), sample);
    return r;
  }();
  return info;
}

// A record as the settings loader fills it.
class RecordFiller : public settingsloader::RecordRef {
 public:
  RecordFiller(const RecordInfo& info, void* record) : info_(info), record_(static_cast<char*>(record)) {}
  size_t FieldCount() const override { return info_.fields.size(); }
  std::string_view FieldName(size_t i) const override { return info_.fields[i].name; }
  void SetField(size_t i, const base::json::Any& value, bool locked) override {
    info_.fields[i].set(record_ + info_.fields[i].offset, value, locked);
  }

 private:
  const RecordInfo& info_;
  char* record_;
};

}  // namespace norvak::corehost::component
