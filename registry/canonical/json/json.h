// JSON in two modes for signed metadata: regular (compact, "<>&" escaped, floats in their
// shortest %g form) and canonical (one byte-exact form to hash and sign: record members sorted
// by name, only integral floats, written as integers, strings escaped minimally). Records are
// described as for base's JSON (members, embedded bases, json tags and Go's dominance rules);
// reading is base's reader, with Go's texts and its nesting limit.
//
// A type gives its own JSON form with `Result<std::string> MarshalJSON() const` (checked and
// compacted, "<>&" escaped in both modes), or its own text with
// `Result<std::string> ProduceText() const` (written as a JSON string in the call's mode).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace norvak::registry::canonical::json {

using base::json::Any;
using base::json::RawMessage;
using base::json::SyntaxError;

// A number's text, kept as it came and written unchanged (empty: 0).
struct Number {
  std::string text;
  const std::string& String() const { return text; }
  base::Result<double> Float64() const;
  base::Result<int64_t> Int64() const;
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  friend bool operator==(const Number&, const Number&) = default;
};

struct UnsupportedTypeError : base::ErrorImpl {
  std::string Type;
  explicit UnsupportedTypeError(std::string t) : Type(std::move(t)) {}
  std::string Message() const override { return "json: unsupported type: " + Type; }
};

struct UnsupportedValueError : base::ErrorImpl {
  std::string Str;
  explicit UnsupportedValueError(std::string s) : Str(std::move(s)) {}
  std::string Message() const override { return "json: unsupported value: " + Str; }
};

template <typename T>
base::Result<std::string> Marshal(const T& v);
template <typename T>
base::Result<std::string> MarshalCanonical(const T& v);
// The destination is filled as base's reader fills it (Go's rules and texts).
template <typename T>
base::Error Unmarshal(std::string_view data, T& out) {
  return base::json::Unmarshal(data, out);
}

// ---- implementation ----

namespace detail {

namespace bj = base::json::detail;
using base::json::Writer;

// A Writer without HTML escaping is the canonical mode's.
inline bool Canonical(const Writer& w) { return !w.escape_html(); }

// The walk's depth, bounded as base's reader bounds nesting.
inline constexpr int kMaxDepth = 10000;
class DepthGuard {
 public:
  DepthGuard();
  ~DepthGuard();
  bool exceeded() const { return exceeded_; }

 private:
  bool exceeded_;
};
base::Error DepthError();

void AppendString(Writer& w, std::string_view s);
base::Error AppendFloat(Writer& w, double v, int bits);
base::Error AppendAny(Writer& w, const Any& v);
base::Error AppendMarshaled(Writer& w, const base::Result<std::string>& json, const std::string& type_name);
base::Error UnsupportedType(std::string type_name);
// The record's members in the mode's order: declaration order, or by name.
const base::json::detail::RecordInfo& Ordered(const base::json::detail::RecordInfo& regular,
                                              base::json::detail::RecordInfo& canonical_slot, bool canonical);

template <typename T>
concept HasProduceText = requires(const T& v) {
  { v.ProduceText() } -> std::same_as<base::Result<std::string>>;
};

template <typename T>
base::Error Encode(const T& v, Writer& w);

template <typename T>
base::Error EncodeQuoted(const T& v, Writer& w) {
  if constexpr (bj::PointerLike<T>) {
    if (!v) {
      w.Raw("null");
      return {};
    }
    return detail::EncodeQuoted(*v, w);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string inner;
    bj::AppendString(inner, v, true);  // a JSON string in regular mode, then that text as a string
    detail::AppendString(w, inner);
    return {};
  } else if constexpr (std::is_same_v<T, Number> || bj::HasMarshalJSON<T> || HasProduceText<T>) {
    return detail::Encode(v, w);
  } else {
    w.Char('"');
    NORVAK_RETURN_IF_ERROR(detail::Encode(v, w));
    w.Char('"');
    return {};
  }
}

template <typename Root, typename Owner, auto Ptr>
base::Error EncodeField(const void* record, Writer& w, bool quoted) {
  const auto& v = bj::FieldRef<Root, Owner, Ptr>(record);
  return quoted ? detail::EncodeQuoted(v, w) : detail::Encode(v, w);
}

// The members as base's reader lists them, each written by this codec's encoders.
template <typename Root, typename U>
void CollectFields(std::vector<bj::FieldCandidate>& out, const std::vector<int>& index) {
  int i = 0;
  boost::mp11::mp_for_each<boost::describe::describe_bases<U, boost::describe::mod_public>>([&](auto b) {
    using B = typename decltype(b)::type;
    if constexpr (base::IsDescribed<B>) {
      std::vector<int> sub = index;
      sub.push_back(i);
      detail::CollectFields<Root, B>(out, sub);
    }
    i++;
  });
  boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>([&](auto d) {
    constexpr auto ptr = decltype(d)::pointer;
    using M = std::remove_cvref_t<decltype(std::declval<U&>().*ptr)>;
    bj::FieldCandidate c;
    c.index = index;
    c.index.push_back(i++);
    if (!bj::ApplyJSONTag(c, d.name, base::TagOf<U>(d.name, "json"), bj::Quotable<M>())) return;
    c.info.encode = &EncodeField<Root, U, ptr>;
    c.info.empty = &bj::FieldEmpty<Root, U, ptr>;
    out.push_back(std::move(c));
  });
}

template <typename T>
const bj::RecordInfo& RecordOf(bool canonical) {
  static const bj::RecordInfo regular = [] {
    std::vector<bj::FieldCandidate> candidates;
    detail::CollectFields<T, T>(candidates, {});
    return bj::BuildRecordInfo(bj::TypeName<T>(), std::move(candidates));
  }();
  static bj::RecordInfo sorted;
  static const bj::RecordInfo& by_name = Ordered(regular, sorted, true);
  return canonical ? by_name : regular;
}

template <typename T>
base::Error EncodeRecord(const T& v, Writer& w) {
  const bj::RecordInfo& info = RecordOf<T>(Canonical(w));
  w.Char('{');
  bool first = true;
  for (const bj::FieldInfo& f : info.fields) {
    if (f.omitempty && f.empty(&v)) continue;
    if (!first) w.Char(',');
    first = false;
    detail::AppendString(w, f.name);
    w.Char(':');
    NORVAK_RETURN_IF_ERROR(f.encode(&v, w, f.quoted));
  }
  w.Char('}');
  return {};
}

template <typename T>
base::Error EncodeMap(const T& m, Writer& w) {
  using K = typename T::key_type;
  if constexpr (!std::is_convertible_v<const K&, std::string_view>) {
    return detail::UnsupportedType(bj::TypeName<T>());
  } else {
    std::vector<std::pair<std::string_view, const typename T::mapped_type*>> entries;
    entries.reserve(m.size());
    for (const auto& [k, val] : m) entries.emplace_back(std::string_view(k), &val);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.Char('{');
    bool first = true;
    for (const auto& [k, val] : entries) {
      if (!first) w.Char(',');
      first = false;
      detail::AppendString(w, k);
      w.Char(':');
      NORVAK_RETURN_IF_ERROR(detail::Encode(*val, w));
    }
    w.Char('}');
    return {};
  }
}

template <typename T>
base::Error Encode(const T& v, Writer& w) {
  std::string& out = w.out();
  if constexpr (std::is_same_v<T, Any>) {
    return detail::AppendAny(w, v);
  } else if constexpr (std::is_same_v<T, Number>) {
    base::Result<std::string> text = v.MarshalJSON();
    if (!text.ok()) return text.error();
    out.append(*text);
    return {};
  } else if constexpr (bj::HasMarshalJSON<T>) {
    return detail::AppendMarshaled(w, v.MarshalJSON(), bj::TypeName<T>());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return detail::AppendMarshaled(w, v.bytes, bj::TypeName<T>());
  } else if constexpr (HasProduceText<T>) {
    base::Result<std::string> text = v.ProduceText();
    if (!text.ok()) return bj::MarshalerError(bj::TypeName<T>(), text.error());
    detail::AppendString(w, *text);
    return {};
  } else if constexpr (bj::HasCodecEncode<T> || std::is_same_v<T, base::Duration> || std::is_same_v<T, base::Time>) {
    return w.Value(v);
  } else if constexpr (std::is_same_v<T, bool> || bj::Integer<T> || std::is_enum_v<T> || bj::Bytes<T>) {
    return w.Value(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::AppendFloat(w, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (bj::StringLike<T>) {
    detail::AppendString(w, v);
    return {};
  } else if constexpr (bj::PointerLike<T>) {
    if (!v) {
      out.append("null");
      return {};
    }
    DepthGuard depth;
    if (depth.exceeded()) return detail::DepthError();
    return detail::Encode(*v, w);
  } else if constexpr (bj::MapLike<T>) {
    DepthGuard depth;
    if (depth.exceeded()) return detail::DepthError();
    return detail::EncodeMap(v, w);
  } else if constexpr (bj::ListLike<T>) {
    DepthGuard depth;
    if (depth.exceeded()) return detail::DepthError();
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      NORVAK_RETURN_IF_ERROR(detail::Encode(e, w));
    }
    out.push_back(']');
    return {};
  } else if constexpr (base::IsDescribed<T>) {
    DepthGuard depth;
    if (depth.exceeded()) return detail::DepthError();
    return detail::EncodeRecord(v, w);
  } else {
    return detail::UnsupportedType(bj::TypeName<T>());
  }
}

template <typename T>
base::Result<std::string> marshal(const T& v, bool canonical) {
  std::string out;
  Writer w(out, !canonical);
  NORVAK_RETURN_IF_ERROR(detail::Encode(v, w));
  return out;
}

}  // namespace detail

template <typename T>
base::Result<std::string> Marshal(const T& v) {
  return detail::marshal(v, false);
}
template <typename T>
base::Result<std::string> MarshalCanonical(const T& v) {
  return detail::marshal(v, true);
}

}  // namespace norvak::registry::canonical::json
