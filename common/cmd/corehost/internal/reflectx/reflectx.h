// Field-by-name operations on described records: copy, merge, set, pick a field by type and
// serialize into string-keyed maps through tag-driven key transformers.
//
// A record is a type described with BOOST_DESCRIBE_STRUCT (tags through NORVAK_TAGS). Its
// described bases are its embedded records: each is a field named after its type, and its
// fields are found by name as if they were the outer record's (breadth-first, the shallowest
// wins, two equally shallow matches cancel each other). Pointers are std::optional,
// std::shared_ptr, std::unique_ptr and raw pointers. Members described as private or protected
// (BOOST_DESCRIBE_CLASS) are the record's unexported fields.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/describe/bases.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/describe.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/panic.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::corehost::reflectx {

// The error helper of the component "reflectx".
const errordef::Helper& Errs();

inline const base::Error ErrPrivateField = errordef::NewHelper("reflectx", {}).New("private field");
inline const base::Error ErrUnaddressableValue = errordef::NewHelper("reflectx", {}).New("unaddressable value");
inline const base::Error ErrNilValue = errordef::NewHelper("reflectx", {}).New("the provided value is nil");
inline const base::Error ErrNotSlice = errordef::NewHelper("reflectx", {}).New("the provided value is not a slice");
inline const base::Error ErrNotStringSlice =
    errordef::NewHelper("reflectx", {}).New("the provided value is not a slice of strings");

// ---- type traits ----

template <typename T>
concept Record = base::IsDescribed<std::remove_cvref_t<T>>;

template <typename T>
struct PointerTraits {
  static constexpr bool value = false;
};
template <typename T>
struct PointerTraits<std::optional<T>> {
  static constexpr bool value = true;
  using Target = T;
};
template <typename T>
struct PointerTraits<std::shared_ptr<T>> {
  static constexpr bool value = true;
  using Target = T;
};
template <typename T, typename D>
struct PointerTraits<std::unique_ptr<T, D>> {
  static constexpr bool value = true;
  using Target = T;
};
template <typename T>
struct PointerTraits<T*> {
  static constexpr bool value = true;
  using Target = T;
};
template <typename T>
concept Pointer = PointerTraits<std::remove_cvref_t<T>>::value;

template <typename T>
concept MapKind = requires {
  typename T::key_type;
  typename T::mapped_type;
} && !std::is_same_v<T, base::json::Any>;
template <typename T>
concept ListKind = !MapKind<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, base::json::Any> &&
                   requires(const T& v) {
                     typename T::value_type;
                     v.begin();
                     v.size();
                   };
template <typename T>
concept PointerToMap = Pointer<T> && MapKind<typename PointerTraits<T>::Target>;
// A list, absent or present.
template <typename T>
concept AnyList = ListKind<T> || (Pointer<T> && ListKind<typename PointerTraits<T>::Target> &&
                                  std::is_same_v<T, std::optional<typename PointerTraits<T>::Target>>);

// Whether T has unexported fields.
template <typename T>
constexpr bool HasPrivateFields() {
  using namespace boost::describe;
  if constexpr (Record<T>) {
    return boost::mp11::mp_size<describe_members<T, mod_private | mod_protected>>::value > 0;
  } else {
    return false;
  }
}

// Go's %T name of a type; JSON values are "interface {}".
template <typename T>
std::string TypeNameOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, base::json::Any>) {
    return "interface {}";
  } else if constexpr (PointerTraits<U>::value) {
    return "*" + TypeNameOf<typename PointerTraits<U>::Target>();
  } else if constexpr (MapKind<U>) {
    return "map[" + TypeNameOf<typename U::key_type>() + "]" + TypeNameOf<typename U::mapped_type>();
  } else if constexpr (ListKind<U>) {
    return "[]" + TypeNameOf<typename U::value_type>();
  } else {
    return base::TypeName<U>();
  }
}

// Go's name of an embedded field: the type's bare name.
template <typename T>
std::string BareTypeName() {
  std::string n = TypeNameOf<T>();
  auto dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(dot + 1);
}

// ---- deep equality ----

namespace detail {
bool JsonDeepEqual(const base::json::Any& a, const base::json::Any& b);
}  // namespace detail

// Deep equality: records field by field, lists and maps by their elements (absent and empty
// differ), pointers by what they point to; JSON values never equate numbers of different kinds.
template <typename T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, base::json::Any>) {
    return detail::JsonDeepEqual(a, b);
  } else if constexpr (Record<T>) {
    bool eq = true;
    // Lockstep walk: both walks visit the fields in one order.
    std::vector<const void*> bf;
    base::ForEachField(b, [&](std::string_view, base::StructTag, const auto& vb) { bf.push_back(&vb); });
    size_t i = 0;
    base::ForEachField(a, [&](std::string_view, base::StructTag, const auto& va) {
      using F = std::remove_cvref_t<decltype(va)>;
      if (eq) eq = DeepEqual(va, *static_cast<const F*>(bf[i]));
      ++i;
    });
    return eq;
  } else if constexpr (Pointer<T>) {
    if (!a || !b) return !a && !b;
    return DeepEqual(*a, *b);
  } else if constexpr (MapKind<T>) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!(ia->first == ib->first) || !DeepEqual(ia->second, ib->second)) return false;
    }
    return true;
  } else if constexpr (ListKind<T>) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!DeepEqual(*ia, *ib)) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

// ---- zero values ----

// Whether v is the zero value of its type (an empty std::vector or std::map is the zero value;
// a present optional is not zero even when it holds an empty list).
template <typename T>
bool IsZero(const T& v) {
  if constexpr (Pointer<T>) {
    return !v;
  } else if constexpr (Record<T> && !HasPrivateFields<T>()) {
    bool zero = true;
    base::ForEachField(v, [&](std::string_view, base::StructTag, const auto& f) { zero = zero && IsZero(f); });
    return zero;
  } else if constexpr (std::is_same_v<T, base::json::Any>) {
    return v.is_null();
  } else if constexpr (MapKind<T> || ListKind<T>) {
    return v.empty();
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// ---- caught failures ----

namespace detail {
// The error for the failure in flight: its text, ": ", the stack of the failing thread; it
// wraps the failure's own error.
base::Error CaughtFailure();
// A walk that fails while handling a field unwinds with the error it already prefixed.
struct FieldError {
  base::Error err;
};
// Runs fn, turning a failure raised inside into an error.
template <typename F>
base::Error Catch(F&& fn) {
  try {
    return fn();
  } catch (const FieldError& fe) {
    return fe.err;
  } catch (...) {
    return CaughtFailure();
  }
}
// "processing <field>: err", except ErrPrivateField, which passes up as it is.
base::Error ErrProcessingField(const base::Error& err, std::string_view field);

template <typename D, typename S>
[[noreturn]] void NotAssignable() {
  base::ThrowPanic(Errs().Errorf("value of type %s is not assignable to type %s", TypeNameOf<S>(),
                                 TypeNameOf<D>()));
}

// Assigns src to dst when Go would allow it (identical types, or any JSON value into an
// untyped one); anything else is a failure.
template <typename D, typename S>
void Assign(D& dst, const S& src) {
  if constexpr (std::is_same_v<D, S>) {
    dst = src;
  } else if constexpr (std::is_same_v<D, base::json::Any> && std::is_constructible_v<base::json::Any, const S&>) {
    dst = base::json::Any(src);
  } else {
    NotAssignable<D, S>();
  }
}

// Visits the direct fields of a record: each described base as an embedded field named after
// its type, then the members. f(name, tag, value&, embedded).
template <typename T, typename F>
void ForEachDirectField(T& obj, F&& f) {
  using U = std::remove_const_t<T>;
  boost::mp11::mp_for_each<boost::describe::describe_bases<U, boost::describe::mod_public>>([&](auto b) {
    using Base = typename decltype(b)::type;
    using Ref = std::conditional_t<std::is_const_v<T>, const Base&, Base&>;
    f(std::string_view(BareTypeName<Base>()), base::StructTag{}, static_cast<Ref>(obj), true);
  });
  boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>([&](auto d) {
    f(std::string_view(d.name), base::FieldTagOf<U>(d.name), obj.*d.pointer, false);
  });
}

// Go's FieldByName(Func): the field whose name matches, promoted from embedded records
// breadth-first; f(value&) is called for the one match at the shallowest depth, unless two
// tie there. Returns whether f was called.
template <typename T, typename Match, typename F>
bool FindField(T& obj, const Match& match, F&& f) {
  constexpr int kMaxDepth = 16;
  int counts[kMaxDepth] = {};
  auto count = [&](auto& self, auto& rec, int depth) -> void {
    if (depth >= kMaxDepth) return;
    ForEachDirectField(rec, [&](std::string_view name, base::StructTag, auto& v, bool embedded) {
      if (match(name)) ++counts[depth];
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (Record<V>) {
        if (embedded) self(self, v, depth + 1);
      }
    });
  };
  count(count, obj, 0);
  int depth = 0;
  while (depth < kMaxDepth && counts[depth] == 0) ++depth;
  if (depth == kMaxDepth || counts[depth] != 1) return false;
  bool called = false;
  auto visit = [&](auto& self, auto& rec, int d) -> void {
    ForEachDirectField(rec, [&](std::string_view name, base::StructTag, auto& v, bool embedded) {
      if (called) return;
      if (d == depth && match(name)) {
        called = true;
        f(v);
        return;
      }
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (Record<V>) {
        if (embedded && d < depth) self(self, v, d + 1);
      }
    });
  };
  visit(visit, obj, 0);
  return called;
}

// Follows pointers; nullptr when the chain ends at one that points nowhere.
template <typename T>
auto* Deref(T* v) {
  if constexpr (Pointer<T>) {
    if (!*v) return static_cast<decltype(Deref(&**v))>(nullptr);
    return Deref(&**v);
  } else {
    return v;
  }
}

template <typename D, typename S>
void CopyFieldsWalk(D& dst, const S& src, std::span<const std::string> skip, std::vector<std::string>& skipped);

template <typename D, typename S>
base::Error CopyFieldsCaught(D& dst, const S& src, std::span<const std::string> skip,
                             std::vector<std::string>& skipped) {
  return Catch([&] {
    CopyFieldsWalk(dst, src, skip, skipped);
    return base::Error();
  });
}

template <typename D, typename S>
void CopyFieldsWalk(D& dst, const S& src, std::span<const std::string> skip, std::vector<std::string>& skipped) {
  if constexpr (!Record<D>) {
    Assign(dst, src);
  } else {
    ForEachDirectField(dst, [&](std::string_view name, base::StructTag, auto& field, bool) {
      for (const auto& s : skip) {
        if (s == name) {
          skipped.emplace_back(name);
          return;
        }
      }
      using F = std::remove_cvref_t<decltype(field)>;
      base::Error err;
      if constexpr (Record<F>) {
        err = CopyFieldsCaught(field, src, skip, skipped);
      } else if constexpr (Record<S>) {
        err = Catch([&] {
          FindField(src, [&](std::string_view n) { return base::EqualFold(n, name); },
                    [&](const auto& sv) { Assign(field, sv); });
          return base::Error();
        });
      }
      if (err) throw FieldError{ErrProcessingField(err, name)};
    });
  }
}

struct NoTarget {};
}  // namespace detail

// Copies the fields of src into the record that dst points to, by name ignoring case; fields of
// nested and embedded destination records are filled from src's top-level fields. Fields named
// in skip are left alone; the result lists those the destination has.
template <typename D, typename S>
base::Partial<std::vector<std::string>> CopyFields(D* dst, const S& src, std::span<const std::string> skip = {}) {
  std::vector<std::string> skipped;
  auto* target = detail::Deref(dst);
  if (!dst || !target) return {skipped, {}};
  const auto* source = detail::Deref(&src);
  if (!source) return {skipped, {}};
  base::Error err = detail::CopyFieldsCaught(*target, *source, skip, skipped);
  return {skipped, Errs().Wrap(err, "copying fields")};
}
inline base::Partial<std::vector<std::string>> CopyFields(std::nullptr_t, ...) {
  return {{}, Errs().Wrap(Errs().New("destination is nil"), "copying fields")};
}

// A new copy of v made with CopyFields; a failure to copy is fatal.
template <typename T>
std::unique_ptr<T> Clone(const T& v) {
  auto out = std::make_unique<T>();
  auto [_, err] = CopyFields(out.get(), v);
  if (err) base::ThrowPanic(err);
  return out;
}

// The type of a value with every pointer level removed.
template <typename T>
std::type_index Type(const T&) {
  if constexpr (Pointer<T>) {
    return Type(std::declval<const typename PointerTraits<T>::Target&>());
  } else {
    return std::type_index(typeid(T));
  }
}

// Stores into *dst the one field of src whose type is *dst's type.
template <typename D, typename S>
base::Error GetFieldFromType(D* dst, const S& src) {
  if (!dst) return Errs().Wrap(Errs().New("destination is nil"), "getting field from type");
  if constexpr (std::is_same_v<D, std::any> || std::is_same_v<D, base::json::Any>) {
    return Errs().New("destination cannot be an interface/any pointer");
  } else {
    base::Error err = detail::Catch([&]() -> base::Error {
      if constexpr (!Record<S>) {
        base::ThrowPanic(Errs().Errorf("value of type %s is not a record", TypeNameOf<S>()));
      } else {
        std::vector<std::string> names;
        detail::ForEachDirectField(src, [&](std::string_view name, base::StructTag, const auto& v, bool) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, D>) names.emplace_back(name);
        });
        if (names.empty()) {
          return Errs().Errorf("no field of type %s found source %s", TypeNameOf<D>(), BareTypeName<S>());
        }
        if (names.size() > 1) {
          return Errs().Errorf("multiple fields of type %s found: %s", TypeNameOf<D>(), base::Join(names, ", "));
        }
        detail::ForEachDirectField(src, [&](std::string_view name, base::StructTag, const auto& v, bool) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, D>) {
            if (name == names[0]) *dst = v;
          }
        });
        return {};
      }
    });
    return Errs().Wrap(err, "getting field from type");
  }
}

// Assigns value to the field of *dst named name (exact case; promoted fields included).
template <typename D, typename V>
base::Error Set(D* dst, std::string_view name, const V& value) {
  base::Error err;
  if (!dst) {
    err = Errs().New("destination is nil");
  } else {
    err = detail::Catch([&] {
      bool found = false;
      if constexpr (Record<D>) {
        found = detail::FindField(*dst, [&](std::string_view n) { return n == name; },
                                  [&](auto& f) { detail::Assign(f, value); });
      }
      if (!found) base::ThrowPanic(Errs().Errorf("no field %s in %s", name, TypeNameOf<D>()));
      return base::Error();
    });
  }
  return Errs().Wrap(err, std::string("setting ") + std::string(name));
}

// ---- merge ----

namespace detail {
template <typename T>
void MergeWalk(T& dst, const T& src, const T& base, const std::string& prefix, std::vector<std::string>& changed);

template <typename T>
base::Error MergeCaught(T& dst, const T& src, const T& base, const std::string& prefix,
                        std::vector<std::string>& changed) {
  return Catch([&] {
    MergeWalk(dst, src, base, prefix, changed);
    return base::Error();
  });
}

template <typename T>
bool GoEqual(const T& a, const T& b, bool& comparable) {
  if constexpr (MapKind<T> || PointerToMap<T> || std::is_same_v<T, base::json::Any>) {
    // Maps (present or absent) are never comparable.
    comparable = false;
    return false;
  } else if constexpr (std::equality_comparable<T>) {
    comparable = true;
    return a == b;
  } else if constexpr (Record<T>) {
    comparable = true;
    return DeepEqual(a, b);
  } else {
    comparable = false;
    return false;
  }
}

template <typename F>
void AssignIfDiffers(F& dst, const F& src, const F& base, const std::string& path, std::vector<std::string>& changed) {
  bool comparable = true;
  bool equal = GoEqual(src, base, comparable);
  if (!comparable || !equal) {
    dst = src;
    changed.push_back(path);
  }
}

template <typename T>
void MergeWalk(T& dst, const T& src, const T& base, const std::string& prefix, std::vector<std::string>& changed) {
  if constexpr (AnyList<T>) {
    if (!DeepEqual(src, base)) {
      dst = src;
      changed.push_back(prefix);
    }
  } else if constexpr (Record<T>) {
    if constexpr (HasPrivateFields<T>()) {
      throw FieldError{ErrPrivateField};
    } else {
      // Three lockstep walks: src and base fields in the same order as dst's.
      std::vector<const void*> sf, bf;
      ForEachDirectField(src, [&](std::string_view, base::StructTag, const auto& v, bool) { sf.push_back(&v); });
      ForEachDirectField(base, [&](std::string_view, base::StructTag, const auto& v, bool) { bf.push_back(&v); });
      size_t i = 0;
      ForEachDirectField(dst, [&](std::string_view name, base::StructTag, auto& field, bool) {
        using F = std::remove_cvref_t<decltype(field)>;
        const F& s = *static_cast<const F*>(sf[i]);
        const F& b = *static_cast<const F*>(bf[i]);
        ++i;
        std::string n(name);
        if constexpr (AnyList<F>) {
          base::Error err = MergeCaught(field, s, b, n, changed);
          if (err) throw FieldError{ErrProcessingField(err, name)};
        } else if constexpr (Record<F>) {
          base::Error err = MergeCaught(field, s, b, n + ".", changed);
          if (err == ErrPrivateField) {
            AssignIfDiffers(field, s, b, prefix + n, changed);
          } else if (err) {
            throw FieldError{ErrProcessingField(err, name)};
          }
        } else if constexpr (MapKind<F>) {
          // An empty map merges nothing, as an empty value never does.
          if (field.empty() && !s.empty()) AssignIfDiffers(field, s, b, prefix + n, changed);
        } else if constexpr (PointerToMap<F>) {
          if (!field || field->empty()) AssignIfDiffers(field, s, b, prefix + n, changed);
        } else {
          AssignIfDiffers(field, s, b, prefix + n, changed);
        }
      });
    }
  } else {
    base::ThrowPanic(Errs().Errorf("not supported kind: %v", TypeNameOf<T>()));
  }
}
}  // namespace detail

// Overlays onto *dst every field in which src differs from base; returns the changed paths, the
// ones changed before a failure too.
template <typename T>
base::Partial<std::vector<std::string>> Merge(T* dst, const T& src, const T& base) {
  std::vector<std::string> changed;
  if (!dst) return {changed, Errs().Wrap(Errs().New("destination is nil"), "merging")};
  base::Error err = detail::MergeCaught(*dst, src, base, "", changed);
  return {changed, Errs().Wrap(err, "merging")};
}

// ---- serialize ----

// Map form of records; values keep their C++ types (records become Map, lists of records
// std::vector<Map>, an absent record NilMap).
using Map = std::map<std::string, std::any>;
struct NilMap {};

// A field's value as transformers see it.
struct FieldValue {
  const std::any& value;
  bool empty;  // the zero value of its type
};

class Transformer {
 public:
  virtual ~Transformer() = default;
  // The new key for a field (empty: leave the field out).
  virtual std::string Transform(std::string key, base::StructTag tag, const FieldValue& value) const = 0;
};

struct CaseTransformer : Transformer {
  std::string Transform(std::string key, base::StructTag tag, const FieldValue& value) const override;
  static std::string LowercaseFirstRuneAndAddSeparator(std::string_view name, char separator);
};
struct JsonTransformer : Transformer {
  std::string Transform(std::string key, base::StructTag tag, const FieldValue& value) const override;
};
struct NameTransformer : Transformer {
  std::string Transform(std::string key, base::StructTag tag, const FieldValue& value) const override;
};
struct OmitEmptyTransformer : Transformer {
  std::string Transform(std::string key, base::StructTag tag, const FieldValue& value) const override;
};
struct SerializeTransformer : Transformer {
  std::string Transform(std::string key, base::StructTag tag, const FieldValue& value) const override;
};

using Transformers = std::vector<const Transformer*>;

namespace detail {
std::string ApplyTransformers(const Transformers& chain, std::string key, base::StructTag tag, const FieldValue& v);

struct Serialized {
  std::any value;
  bool empty = false;
};

template <typename T>
Serialized SerializeWalk(const T& v, const Transformers& chain);

template <typename T>
base::Result<Serialized> SerializeCaught(const T& v, const Transformers& chain) {
  Serialized out;
  base::Error err = Catch([&] {
    out = SerializeWalk(v, chain);
    return base::Error();
  });
  if (err) return err;
  return out;
}

template <typename T>
Serialized SerializeWalk(const T& v, const Transformers& chain) {
  if constexpr (Pointer<T>) {
    using Target = std::remove_cv_t<typename PointerTraits<T>::Target>;
    if (!v) {
      if constexpr (Record<Target>) return {std::any(NilMap{}), true};
      else return {std::any(Target{}), true};
    }
    Serialized out = SerializeWalk(*v, chain);
    // A present list or map is not empty, even without elements.
    if constexpr (ListKind<Target> || MapKind<Target>) out.empty = false;
    return out;
  } else if constexpr (ListKind<T>) {
    using E = typename T::value_type;
    if constexpr (Record<E>) {
      std::vector<Map> out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(std::any_cast<Map>(SerializeWalk(e, chain).value));
      return {std::any(std::move(out)), v.empty()};
    } else {
      return {std::any(v), v.empty()};
    }
  } else if constexpr (Record<T>) {
    if constexpr (HasPrivateFields<T>()) {
      throw FieldError{ErrPrivateField};
    } else {
      Map out;
      ForEachDirectField(v, [&](std::string_view name, base::StructTag tag, const auto& field, bool embedded) {
        using F = std::remove_cvref_t<decltype(field)>;
        base::Result<Serialized> res = SerializeCaught(field, chain);
        if (!res.ok() && res.error() == ErrPrivateField) {
          std::any raw(field);
          std::string key = ApplyTransformers(chain, std::string(name), tag, FieldValue{raw, IsZero(field)});
          if (!key.empty()) out[key] = std::move(raw);
          return;
        }
        if (!res.ok()) throw FieldError{ErrProcessingField(res.error(), name)};
        if (embedded) {
          const Map* m = std::any_cast<Map>(&res->value);
          if (!m) base::ThrowPanic(Errs().Errorf("embedded field %s is not a map", name));
          for (const auto& [k, e] : *m) out[k] = e;
          return;
        }
        (void)sizeof(F);
        std::string key = ApplyTransformers(chain, std::string(name), tag, FieldValue{res->value, res->empty});
        if (!key.empty()) out[key] = std::move(res->value);
      });
      return {std::any(std::move(out)), false};
    }
  } else {
    return {std::any(v), IsZero(v)};
  }
}
}  // namespace detail

// The map form of a record (or of a pointer to one, or of a Map itself), keys passed through
// the transformer chain in order.
template <typename T>
base::Result<Map> Serialize(const T& v, const Transformers& chain) {
  base::Result<detail::Serialized> res = detail::SerializeCaught(v, chain);
  if (!res.ok()) return base::Result<Map>(Errs().Wrap(res.error(), "serializing"));
  if (auto* m = std::any_cast<Map>(&res->value)) return std::move(*m);
  if (std::any_cast<NilMap>(&res->value)) return Map{};
  return base::Result<Map>(
      Errs().Wrap(Errs().Errorf("value of type %s is not a map", TypeNameOf<T>()), "serializing"));
}

}  // namespace norvak::corehost::reflectx
