// Encoding, as Go's encoding/json writes: the type traits and Go's type names that decoding
// shares, each record's field table and the encoders. A record's field table also points at
// its decoders, so code that compiles a record's codec includes "base/json.h".
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/traits.h"

namespace norvak::base::json {

namespace detail {

using base::Duration;
using base::Time;

// Turns C++ values into JSON text by choosing code from the static type. Marshal, MarshalIndent
// and CanonicalMarshal set up a Writer over a string and hand the value to detail::Encode, which
// takes one branch per type and calls itself again for elements, pointees and map values. Records
// go through RecordOf, which on first use walks the described bases and members into a table of
// function pointers and keeps it. Errors travel back as return values, and text already written
// before a failure is dropped by the Marshal functions.
void AppendString(std::string& out, std::string_view s, bool escape_html);
// bits is 32 or 64 and tells the width the value had before it was widened to double.
Error AppendFloat(std::string& out, double v, int bits);
Error AppendAny(std::string& out, const Any& v, bool escape_html);
bool AnyIsNull(const Any& v);
void AppendBase64(std::string& out, std::string_view bytes);
Error AppendTime(std::string& out, Time t);
// Compacts the output of a MarshalJSON method into out, or the Go error naming type_name.
Error AppendMarshalerOutput(std::string& out, std::string_view json, bool escape_html, std::string_view type_name);
// The same with the bare compaction error: the caller names the type only when it fails, since
// working out a name costs more than compacting a short text.
Error AppendMarshalerText(std::string& out, std::string_view json, bool escape_html);
Error MarshalerError(std::string_view type_name, const Error& err);
// Go's checkValid: a syntax error (Go's text) or success.
Error CheckValid(std::string_view data);
// Go's reflect names for our types in error texts.
std::string ShortTypeName(const char* mangled);

// ---- type traits ----
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
concept PointerLike = IsOptional<T>::value || IsSmartPtr<T>::value;
// Requiring mapped_type keeps sets out: they have a key_type but no mapped_type, so they count as
// lists.
template <typename T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
} && requires(const T& m) { m.begin(); m.end(); };
// std::string has these same members and must be excluded by name. Byte vectors and string_view do
// match, so the string and byte branches have to be tested before this one.
template <typename T>
concept ListLike = !MapLike<T> && !std::is_same_v<T, std::string> && requires(const T& v) {
  typename T::value_type;
  v.begin();
  v.end();
  v.size();
};
// Such a vector is written as a base64 string and not as an array of numbers.
template <typename T>
concept Bytes = std::is_same_v<T, std::vector<uint8_t>>;
template <typename T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
// bool is an integral type in C++ but has its own JSON form.
template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
// The signature must match, return type included. A Codec whose Encode returns something else
// doesn't cause an error here: the concept is just false and the type falls through to a later
// branch.
template <typename T>
concept HasCodecEncode = requires(const T& v, Writer& w) {
  { Codec<T>::Encode(v, w) } -> std::same_as<Error>;
};
template <typename T>
concept HasCodecDecode = requires(std::string_view s, T& v) {
  { Codec<T>::Decode(s, v) } -> std::same_as<Error>;
};
template <typename T>
concept HasCodecIsEmpty = requires(const T& v) {
  { Codec<T>::IsEmpty(v) } -> std::same_as<bool>;
};
template <typename T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<Result<std::string>>;
};
template <typename T>
concept HasUnmarshalJSON = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<Error>;
};

template <typename T>
struct PointeeOf {
  using type = typename T::element_type;
};
// std::optional has no element_type, unlike the smart pointers, so it needs its own case.
template <typename T>
struct PointeeOf<std::optional<T>> {
  using type = T;
};

// Types Go would accept the ",string" option on (bool, numbers, strings; behind a pointer too).
template <typename T>
constexpr bool Quotable() {
  // Looks through pointers, so std::optional<double> is judged as double and accepted.
  if constexpr (PointerLike<T>) {
    return Quotable<typename PointeeOf<T>::type>();
  } else {
    return std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
           std::is_same_v<T, Duration>;
  }
}

// ---- type names for error texts ----

template <typename T>
std::string TypeName() {
  // The order matters: int is matched before the general integer case, so it is called int, while
  // a 64-bit type is named by its size as int64.
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string> || StringLike<T>) return "string";
  else if constexpr (std::is_same_v<T, Any>) return "interface {}";
  else if constexpr (std::is_same_v<T, RawMessage>) return "json.RawMessage";
  else if constexpr (std::is_same_v<T, Duration>) return "time.Duration";
  else if constexpr (std::is_same_v<T, Time>) return "time.Time";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (Integer<T>) {
    // Built from signedness and size, so uint8_t gives uint8.
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (Bytes<T>) return "[]uint8";
  else if constexpr (PointerLike<T>) return Concat({"*", TypeName<typename PointeeOf<T>::type>()});
  else if constexpr (MapLike<T>) {
    // Names nest: a std::map<int, std::string> becomes map[int]string, and a std::array<int, 3>
    // becomes [3]int below.
    return Concat({"map[", TypeName<typename T::key_type>(), "]", TypeName<typename T::mapped_type>()});
  } else if constexpr (IsStdArray<T>::value) {
    return Concat({"[", std::to_string(std::tuple_size_v<T>), "]", TypeName<typename T::value_type>()});
  } else if constexpr (ListLike<T>) return Concat({"[]", TypeName<typename T::value_type>()});
  else return ShortTypeName(typeid(T).name());
}

// ---- encoding ----

template <typename T>
Error Encode(const T& v, Writer& w);

template <typename T>
bool IsEmpty(const T& v) {
  // Decides what omitempty leaves out. A type's own Codec can answer before the built-in rules.
  // Null pointers, zero numbers and empty containers count as empty, and a type that fits no rule,
  // such as a record without an empty() method, is kept.
  if constexpr (std::is_same_v<T, Any>) return AnyIsNull(v);
  else if constexpr (HasCodecIsEmpty<T>) return Codec<T>::IsEmpty(v);
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_enum_v<T>) return static_cast<std::underlying_type_t<T>>(v) == 0;
  else if constexpr (std::is_same_v<T, Duration>) return v.count() == 0;
  else if constexpr (std::is_same_v<T, RawMessage>) return v.bytes.empty();
  else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) return v == nullptr || *v == 0;
  else if constexpr (PointerLike<T>) return !v;
  else if constexpr (IsStdArray<T>::value) return std::tuple_size_v<T> == 0;
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <typename T>
Error EncodeQuoted(const T& v, Writer& w) {
  if constexpr (PointerLike<T>) {
    // A null pointer is written as a bare null, without the quotes that the option puts around
    // other values.
    if (!v) {
      w.Raw("null");
      return {};
    }
    return EncodeQuoted(*v, w);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string inner;
    AppendString(inner, v, w.escape_html());
    AppendString(w.out(), inner, false);
    return {};
  } else if constexpr (HasCodecEncode<T> || HasMarshalJSON<T>) {
    // Types that write their own JSON are not wrapped, so the string option has no effect on them
    // here.
    return Encode(v, w);
  } else {
    w.Char('"');
    NORVAK_RETURN_IF_ERROR(Encode(v, w));
    w.Char('"');
    return {};
  }
}

template <typename K>
std::string MapKey(const K& k) {
  // Integer and enum keys become decimal text, since JSON object keys are strings. A bool key
  // matches neither case and is stopped by the assertion below.
  if constexpr (Integer<K>) return std::to_string(k);
  else if constexpr (std::is_enum_v<K>) return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  else {
    static_assert(std::is_convertible_v<K, std::string_view>, "JSON map keys are strings or integers");
    return std::string(std::string_view(k));
  }
}

// One promoted or declared field of a record, with type-erased access from the record.
struct FieldInfo;
// A declaration is enough, because the decode pointers just pass a Reader by reference.
struct Reader;
using EncodeFn = Error (*)(const void* record, Writer& w, bool quoted);
using EmptyFn = bool (*)(const void* record);
using DecodeFn = Error (*)(void* record, Reader& r, bool quoted);

struct FieldInfo {
  std::string name;
  std::string key_html;   // "name": escaped for HTML-safe output
  std::string key_plain;  // "name": without HTML escaping
  std::string folded;     // the name under Go's case folding, for case-insensitive matching
  bool omitempty = false;
  bool quoted = false;
  EncodeFn encode = nullptr;
  EmptyFn empty = nullptr;
  DecodeFn decode = nullptr;
  // A function and not a finished string, so the name is built when it is asked for.
  std::string (*type_name)() = nullptr;
};

// Whether n bytes at a and b are the same: member names are a few bytes long, too short to be
// worth a call to memcmp.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  // Copying into a local word allows a load from an address with any alignment.
  auto load8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  auto load4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    // Whole words are compared while more than eight bytes remain, and the last word is then taken
    // from the end and may overlap. For n = 12 that is bytes 0 to 7 and then 4 to 11. For n = 8
    // the loop doesn't run. No byte beyond n is read.
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  // The same overlap for 4 to 7 bytes: with n = 6 the words cover bytes 0 to 3 and 2 to 5.
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  // Handles 0 to 3 bytes, and two empty names compare equal.
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct RecordInfo {
  std::string name;
  // The lookup tables below refer to positions in this vector, so it can't be reordered or resized
  // without building them again. FindNext also returns pointers into it.
  std::vector<FieldInfo> fields;
  // Decoding: exact match, then Go's case-insensitive match.
  const FieldInfo* Find(std::string_view key) const;
  // As Find, trying the few fields from fields[next] on first: members tend to come in
  // declaration order, some left out (omitted when empty, or unknown to the writer). next
  // becomes the index after the field found. Names are unique, so an exact match here is the
  // one Find would give.
  const FieldInfo* FindNext(std::string_view key, size_t& next) const {
    // Looks at no more than three fields and stops at the end of the list. With next at 0, a key
    // that names the third field is found here and next becomes 3.
    for (size_t i = next, end = std::min(next + 3, fields.size()); i < end; i++) {
      const std::string& name = fields[i].name;
      // The lengths must be equal first, since SameBytes reads that many bytes from both sides.
      if (name.size() == key.size() && SameBytes(name.data(), key.data(), key.size())) {
        next = i + 1;
        return &fields[i];
      }
    }
    const FieldInfo* f = Find(key);
    // An unknown key leaves next alone, so the following member is still tried from the same
    // place.
    if (f) next = static_cast<size_t>(f - fields.data()) + 1;
    return f;
  }

  // Open-addressed tables of field indexes plus one (0: empty), by name and by folded name.
  std::vector<uint16_t> by_name;
  // Entries are 16 bits wide and hold the index plus one, which limits a record to 65535 fields.
  std::vector<uint16_t> by_folded;
  void Index();
};

// A field as found while walking the record and its bases (Go's typeFields), before the
// dominance rules pick the fields that remain.
struct FieldCandidate {
  FieldInfo info;
  // The path from the root record: a position for each base entered, then the member's own. In a
  // record with one base and one member of its own, that member is {1} and the base's first member
  // is {0, 0}, so the length shows the depth.
  std::vector<int> index;
  bool tagged = false;
};
RecordInfo BuildRecordInfo(std::string name, std::vector<FieldCandidate> candidates);
// Go's foldName: the form two member names share when they match case-insensitively.
std::string FoldName(std::string_view name);
// Parses a json tag value into the candidate; false when the field is skipped ("-").
bool ApplyJSONTag(FieldCandidate& c, std::string_view field_name, std::optional<std::string_view> tag,
                  bool quotable);

// The pointer must have been made from a Root. It is cast back to that first and then to the base
// that owns the member, because the second cast may have to shift the address.
template <typename Root, typename Owner, auto Ptr>
const auto& FieldRef(const void* record) {
  return static_cast<const Owner&>(*static_cast<const Root*>(record)).*Ptr;
}
template <typename Root, typename Owner, auto Ptr>
auto& FieldRef(void* record) {
  return static_cast<Owner&>(*static_cast<Root*>(record)).*Ptr;
}

// One instance exists per field, which gives fields of different types the same signature so that
// they can share a table.
template <typename Root, typename Owner, auto Ptr>
Error EncodeField(const void* record, Writer& w, bool quoted) {
  const auto& v = FieldRef<Root, Owner, Ptr>(record);
  return quoted ? EncodeQuoted(v, w) : Encode(v, w);
}
template <typename Root, typename Owner, auto Ptr>
bool FieldEmpty(const void* record) {
  return IsEmpty(FieldRef<Root, Owner, Ptr>(record));
}
template <typename Root, typename Owner, auto Ptr>
Error DecodeField(void* record, Reader& r, bool quoted);

template <typename Root, typename U>
void CollectFields(std::vector<FieldCandidate>& out, const std::vector<int>& index) {
  // One counter numbers the bases first and the members after them.
  int i = 0;
  boost::mp11::mp_for_each<boost::describe::describe_bases<U, boost::describe::mod_public>>([&](auto b) {
    using B = typename decltype(b)::type;
    // A base without a description adds no fields, but it still uses up its number.
    if constexpr (IsDescribed<B>) {
      std::vector<int> sub = index;
      sub.push_back(i);
      CollectFields<Root, B>(out, sub);
    }
    i++;
  });
  boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>([&](auto d) {
    constexpr auto ptr = decltype(d)::pointer;
    using M = std::remove_cvref_t<decltype(std::declval<U&>().*ptr)>;
    FieldCandidate c;
    c.index = index;
    c.index.push_back(i++);
    // The return leaves just the lambda, so the walk goes on with the next member. The skipped one
    // has already used its number.
    if (!ApplyJSONTag(c, d.name, TagOf<U>(d.name, "json"), Quotable<M>())) return;
    // Instantiated with Root and not just U, so a promoted field can be reached from a pointer to
    // the outermost record.
    c.info.encode = &EncodeField<Root, U, ptr>;
    c.info.empty = &FieldEmpty<Root, U, ptr>;
    c.info.decode = &DecodeField<Root, U, ptr>;
    c.info.type_name = &TypeName<M>;
    out.push_back(std::move(c));
  });
}

template <typename T>
const RecordInfo& RecordOf() {
  // Built once on first use, with initialisation that is safe across threads, and the reference
  // stays valid afterwards. Building takes addresses of the field functions without calling
  // RecordOf for member types, so a record that contains itself doesn't re-enter this initialiser.
  static const RecordInfo info = [] {
    std::vector<FieldCandidate> candidates;
    CollectFields<T, T>(candidates, {});
    return BuildRecordInfo(TypeName<T>(), std::move(candidates));
  }();
  return info;
}

template <typename T>
Error EncodeRecord(const T& v, Writer& w) {
  const RecordInfo& info = RecordOf<T>();
  w.Char('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    // Skipped before the comma is written, so leaving out a first or middle field can't leave a
    // stray comma.
    if (f.omitempty && f.empty(&v)) continue;
    if (!first) w.Char(',');
    first = false;
    // The prepared key already contains the quotes and the colon, so the value follows directly.
    w.Raw(w.escape_html() ? f.key_html : f.key_plain);
    NORVAK_RETURN_IF_ERROR(f.encode(&v, w, f.quoted));
  }
  w.Char('}');
  return {};
}

template <typename T>
Error EncodeMap(const T& m, Writer& w) {
  using K = typename T::key_type;
  // These two map types already iterate in byte order of their keys, so they can be written
  // straight out. Other maps, including a std::map of strings with another comparator, take the
  // sorting path.
  constexpr bool sorted_strings =
      std::is_same_v<T, std::map<std::string, typename T::mapped_type>> ||
      std::is_same_v<T, std::map<std::string, typename T::mapped_type, std::less<>>>;
  w.Char('{');
  if constexpr (sorted_strings) {
    bool first = true;
    for (const auto& [k, val] : m) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      NORVAK_RETURN_IF_ERROR(Encode(val, w));
    }
  } else {
    // Holds pointers to the values to avoid copying them, which is fine while m isn't modified.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(m.size());
    for (const auto& [k, val] : m) entries.emplace_back(MapKey<K>(k), &val);
    // Integer keys are sorted by their text and not by value: 10 comes before 2.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, val] : entries) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      NORVAK_RETURN_IF_ERROR(Encode(*val, w));
    }
  }
  w.Char('}');
  return {};
}

template <typename T>
Error Encode(const T& v, Writer& w) {
  std::string& out = w.out();
  // The order of the branches decides the form. A Codec or a MarshalJSON method comes before the
  // built-in rules, which is how an enum with a Codec can be written as a string. Strings and byte
  // vectors come before the general list case, which they would also satisfy.
  if constexpr (std::is_same_v<T, Any>) {
    return AppendAny(out, v, w.escape_html());
  } else if constexpr (HasCodecEncode<T>) {
    return Codec<T>::Encode(v, w);
  } else if constexpr (HasMarshalJSON<T>) {
    Result<std::string> r = v.MarshalJSON();
    if (!r.ok()) return MarshalerError(TypeName<T>(), r.error());
    if (Error err = AppendMarshalerText(out, *r, w.escape_html())) return MarshalerError(TypeName<T>(), err);
    return {};
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    // An empty message would leave a gap in the output, so null is written in its place.
    if (v.bytes.empty()) {
      out.append("null");
      return {};
    }
    // The held text goes through the same check as a marshaler's output, and the type's name is
    // worked out just when that fails.
    if (Error err = AppendMarshalerText(out, v.bytes, w.escape_html())) return MarshalerError(TypeName<T>(), err);
    return {};
  } else if constexpr (std::is_same_v<T, Duration>) {
    out.append(std::to_string(v.count()));
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    return AppendTime(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
    return {};
  } else if constexpr (Integer<T>) {
    // The longest 64-bit integer takes 20 characters, sign included, so the conversion fits and
    // its error code need not be looked at.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendFloat(out, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_enum_v<T>) {
    // Without a Codec an enum is written as its underlying number, so a reordering of its
    // constants changes the output.
    return Encode(static_cast<std::underlying_type_t<T>>(v), w);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    // A null char pointer becomes an empty string and not null.
    w.String(v ? std::string_view(v) : std::string_view());
    return {};
  } else if constexpr (StringLike<T>) {
    w.String(v);
    return {};
  } else if constexpr (Bytes<T>) {
    // Base64 text contains no character that needs escaping, so the quotes can be added directly.
    // An empty vector gives an empty string.
    out.push_back('"');
    AppendBase64(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    out.push_back('"');
    return {};
  } else if constexpr (PointerLike<T>) {
    if (!v) {
      out.append("null");
      return {};
    }
    return Encode(*v, w);
  } else if constexpr (MapLike<T>) {
    return EncodeMap(v, w);
  } else if constexpr (ListLike<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      NORVAK_RETURN_IF_ERROR(Encode(e, w));
    }
    out.push_back(']');
    return {};
  } else if constexpr (IsDescribed<T>) {
    return EncodeRecord(v, w);
  } else {
    // The condition depends on T, so it fires just for a type that reaches this last branch.
    static_assert(IsDescribed<T>, "no JSON form for this type: describe it, or give it a Codec");
    return {};
  }
}

}  // namespace detail

// Lets a Codec write a nested value through the same type rules and into the same output.
template <typename T>
Error Writer::Value(const T& v) {
  return detail::Encode(v, *this);
}

template <typename T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out, true);
  NORVAK_RETURN_IF_ERROR(detail::Encode(v, w));
  return out;
}

template <typename T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  // The value is first encoded in compact form and then laid out in a second pass, so both forms
  // have the same content and escaping.
  Result<std::string> compact = Marshal(v);
  if (!compact.ok()) return compact.error();
  std::string out;
  NORVAK_RETURN_IF_ERROR(Indent(out, *compact, prefix, indent));
  return out;
}

namespace detail {
Result<std::string> Canonicalize(std::string_view compact);
}

template <typename T>
Result<std::string> CanonicalMarshal(const T& v) {
  std::string out;
  // Unlike Marshal, this turns HTML escaping off before the text goes to Canonicalize.
  Writer w(out, false);
  NORVAK_RETURN_IF_ERROR(detail::Encode(v, w));
  return detail::Canonicalize(out);
}

}  // namespace norvak::base::json
