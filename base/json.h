// JSON as Go's encoding/json writes and reads it.
//
// Records (BOOST_DESCRIBE_STRUCT + NORVAK_TAGS) are written with their members in declaration
// order, base-class fields promoted as Go promotes embedded fields, json tags honoured ("-",
// omitempty, string). Go pointers are std::optional / std::shared_ptr / std::unique_ptr (empty is
// null); a Go nil slice is an empty std::optional<std::vector<T>> (an empty std::vector is []).
// std::vector<uint8_t> is []byte (base64). base::Duration is integer nanoseconds, base::Time is
// RFC 3339 with nanoseconds. Custom types implement
//   Result<std::string> MarshalJSON() const;  Error UnmarshalJSON(std::string_view data);
// or specialise Codec<T> (see below).
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/describe.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/traits.h"

namespace norvak::base::json {

// Go's `any` as encoding/json decodes it (numbers become floats). Objects are written with
// their keys sorted, as Go writes maps. Only declared here: code that builds or reads one
// includes "base/json_any.h".
using Any = nlohmann::json;

// Go's json.RawMessage: already-encoded JSON, written compacted; empty is null.
struct RawMessage {
  std::string bytes;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

class Writer;

// Specialise to give a type its own JSON form:
//   template <> struct Codec<MyEnum> {
//     static Error Encode(const MyEnum& v, Writer& w);        // append one JSON value
//     static Error Decode(std::string_view json, MyEnum& v);  // json: one valid JSON value
//     static bool IsEmpty(const MyEnum& v);                   // optional: omitempty test
//   };
// Decode receives the text "null" for a JSON null, as Go's Unmarshalers do.
template <typename T>
struct Codec;

// Appends JSON text to a string. Codecs write through it.
class Writer {
 public:
  explicit Writer(std::string& out, bool escape_html = true) : out_(out), escape_html_(escape_html) {}
  // A JSON string literal, escaped as Go escapes it.
  void String(std::string_view s);
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  template <typename T>
  Error Value(const T& v);

  std::string& out() { return out_; }
  bool escape_html() const { return escape_html_; }

 private:
  std::string& out_;
  bool escape_html_;
};

// Go's *json.SyntaxError: input that is not JSON. Offset counts the bytes read when the fault
// was found (the offending byte included; at the end of input, all of it). Find it with
// base::As<SyntaxError>(err), through any wrapping.
struct SyntaxError : ErrorImpl {
  std::string msg;
  int64_t Offset = 0;
  SyntaxError(std::string m, int64_t offset) : msg(std::move(m)), Offset(offset) {}
  std::string Message() const override { return msg; }
};

// Go's json.Valid.
bool Valid(std::string_view data);
// Go's json.Compact (no HTML escaping) and json.Indent: append to dst; on error dst is unchanged.
Error Compact(std::string& dst, std::string_view src);
Error Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent);

template <typename T>
Result<std::string> Marshal(const T& v);
template <typename T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
// The form a signature or digest is computed over: compact, object keys sorted everywhere (record
// members too), no HTML escaping.
template <typename T>
Result<std::string> CanonicalMarshal(const T& v);
// Go's json.Unmarshal: the whole input must be one JSON value (surrounding white space allowed).
template <typename T>
Error Unmarshal(std::string_view data, T& out);

// Go's json.Decoder: reads one JSON value after another from a byte source.
class Decoder {
 public:
  // Reads up to cap bytes into buf; returns the count, 0 at the end of the stream.
  using Source = std::function<Result<size_t>(char* buf, size_t cap)>;
  explicit Decoder(Source source);
  explicit Decoder(std::istream& in);

  // Decodes the next value. base::ErrEOF at the end of the stream between values,
  // base::ErrUnexpectedEOF when it ends inside one. Syntax and source errors are sticky.
  template <typename T>
  Error Decode(T& out);
  // Whether another value follows (Go's Decoder.More, for value streams).
  bool More();
  // The bytes read from the source but not yet decoded.
  std::string_view Buffered() const;

 private:
  Result<std::string_view> ReadValue();
  Error Fill();

  Source source_;
  std::string buf_;
  size_t scanp_ = 0;
  int64_t offset_ = 0;  // stream position of buf_[0], so that syntax errors count from the start
  bool eof_ = false;
  Error err_;
};

// ---- implementation ----

namespace detail {

using base::Duration;
using base::Time;

void AppendString(std::string& out, std::string_view s, bool escape_html);
Error AppendFloat(std::string& out, double v, int bits);
Error AppendAny(std::string& out, const Any& v, bool escape_html);
bool AnyIsNull(const Any& v);
void AppendBase64(std::string& out, std::string_view bytes);
Error AppendTime(std::string& out, Time t);
// Compacts the output of a MarshalJSON method into out, or the Go error naming type_name.
Error AppendMarshalerOutput(std::string& out, std::string_view json, bool escape_html, std::string_view type_name);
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
template <typename T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
} && requires(const T& m) { m.begin(); m.end(); };
template <typename T>
concept ListLike = !MapLike<T> && !std::is_same_v<T, std::string> && requires(const T& v) {
  typename T::value_type;
  v.begin();
  v.end();
  v.size();
};
template <typename T>
concept Bytes = std::is_same_v<T, std::vector<uint8_t>>;
template <typename T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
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
template <typename T>
struct PointeeOf<std::optional<T>> {
  using type = T;
};

// Types Go would accept the ",string" option on (bool, numbers, strings; behind a pointer too).
template <typename T>
constexpr bool Quotable() {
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
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string> || StringLike<T>) return "string";
  else if constexpr (std::is_same_v<T, Any>) return "interface {}";
  else if constexpr (std::is_same_v<T, RawMessage>) return "json.RawMessage";
  else if constexpr (std::is_same_v<T, Duration>) return "time.Duration";
  else if constexpr (std::is_same_v<T, Time>) return "time.Time";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (Bytes<T>) return "[]uint8";
  else if constexpr (PointerLike<T>) return Concat({"*", TypeName<typename PointeeOf<T>::type>()});
  else if constexpr (MapLike<T>) {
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
  if constexpr (Integer<K>) return std::to_string(k);
  else if constexpr (std::is_enum_v<K>) return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  else {
    static_assert(std::is_convertible_v<K, std::string_view>, "JSON map keys are strings or integers");
    return std::string(std::string_view(k));
  }
}

// One promoted or declared field of a record, with type-erased access from the record.
struct FieldInfo;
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
  std::string (*type_name)() = nullptr;
};

// Whether n bytes at a and b are the same: member names are a few bytes long, too short to be
// worth a call to memcmp.
inline bool SameBytes(const char* a, const char* b, size_t n) {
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
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct RecordInfo {
  std::string name;
  std::vector<FieldInfo> fields;
  // Decoding: exact match, then Go's case-insensitive match.
  const FieldInfo* Find(std::string_view key) const;
  // As Find, trying the few fields from fields[next] on first: members tend to come in
  // declaration order, some left out (omitted when empty, or unknown to the writer). next
  // becomes the index after the field found. Names are unique, so an exact match here is the
  // one Find would give.
  const FieldInfo* FindNext(std::string_view key, size_t& next) const {
    for (size_t i = next, end = std::min(next + 3, fields.size()); i < end; i++) {
      const std::string& name = fields[i].name;
      if (name.size() == key.size() && SameBytes(name.data(), key.data(), key.size())) {
        next = i + 1;
        return &fields[i];
      }
    }
    const FieldInfo* f = Find(key);
    if (f) next = static_cast<size_t>(f - fields.data()) + 1;
    return f;
  }

  // Open-addressed tables of field indexes plus one (0: empty), by name and by folded name.
  std::vector<uint16_t> by_name;
  std::vector<uint16_t> by_folded;
  void Index();
};

// A field as found while walking the record and its bases (Go's typeFields), before the
// dominance rules pick the fields that remain.
struct FieldCandidate {
  FieldInfo info;
  std::vector<int> index;
  bool tagged = false;
};
RecordInfo BuildRecordInfo(std::string name, std::vector<FieldCandidate> candidates);
// Go's foldName: the form two member names share when they match case-insensitively.
std::string FoldName(std::string_view name);
// Parses a json tag value into the candidate; false when the field is skipped ("-").
bool ApplyJSONTag(FieldCandidate& c, std::string_view field_name, std::optional<std::string_view> tag,
                  bool quotable);

template <typename Root, typename Owner, auto Ptr>
const auto& FieldRef(const void* record) {
  return static_cast<const Owner&>(*static_cast<const Root*>(record)).*Ptr;
}
template <typename Root, typename Owner, auto Ptr>
auto& FieldRef(void* record) {
  return static_cast<Owner&>(*static_cast<Root*>(record)).*Ptr;
}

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
  int i = 0;
  boost::mp11::mp_for_each<boost::describe::describe_bases<U, boost::describe::mod_public>>([&](auto b) {
    using B = typename decltype(b)::type;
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
    if (!ApplyJSONTag(c, d.name, TagOf<U>(d.name, "json"), Quotable<M>())) return;
    c.info.encode = &EncodeField<Root, U, ptr>;
    c.info.empty = &FieldEmpty<Root, U, ptr>;
    c.info.decode = &DecodeField<Root, U, ptr>;
    c.info.type_name = &TypeName<M>;
    out.push_back(std::move(c));
  });
}

template <typename T>
const RecordInfo& RecordOf() {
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
    if (f.omitempty && f.empty(&v)) continue;
    if (!first) w.Char(',');
    first = false;
    w.Raw(w.escape_html() ? f.key_html : f.key_plain);
    NORVAK_RETURN_IF_ERROR(f.encode(&v, w, f.quoted));
  }
  w.Char('}');
  return {};
}

template <typename T>
Error EncodeMap(const T& m, Writer& w) {
  using K = typename T::key_type;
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
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(m.size());
    for (const auto& [k, val] : m) entries.emplace_back(MapKey<K>(k), &val);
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
  if constexpr (std::is_same_v<T, Any>) {
    return AppendAny(out, v, w.escape_html());
  } else if constexpr (HasCodecEncode<T>) {
    return Codec<T>::Encode(v, w);
  } else if constexpr (HasMarshalJSON<T>) {
    Result<std::string> r = v.MarshalJSON();
    if (!r.ok()) return MarshalerError(TypeName<T>(), r.error());
    return AppendMarshalerOutput(out, *r, w.escape_html(), TypeName<T>());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.bytes.empty()) {
      out.append("null");
      return {};
    }
    return AppendMarshalerOutput(out, v.bytes, w.escape_html(), TypeName<T>());
  } else if constexpr (std::is_same_v<T, Duration>) {
    out.append(std::to_string(v.count()));
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    return AppendTime(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
    return {};
  } else if constexpr (Integer<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendFloat(out, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_enum_v<T>) {
    return Encode(static_cast<std::underlying_type_t<T>>(v), w);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    w.String(v ? std::string_view(v) : std::string_view());
    return {};
  } else if constexpr (StringLike<T>) {
    w.String(v);
    return {};
  } else if constexpr (Bytes<T>) {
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
    static_assert(IsDescribed<T>, "no JSON form for this type: describe it, or give it a Codec");
    return {};
  }
}

// ---- decoding ----

// A document parsed for decoding: a tape of its values in order (simdjson's layout: a type byte
// and a 56-bit payload per word, numbers in a second word, containers holding the index past
// their end and their size), its unescaped strings, and where each value starts in the text.
class Document;

// Borrows one of the calling thread's documents for as long as it lives; a codec that decodes
// inside a decode borrows the next one.
class ParsedInput {
 public:
  ParsedInput();
  ~ParsedInput();
  ParsedInput(const ParsedInput&) = delete;
  ParsedInput& operator=(const ParsedInput&) = delete;

  // Go's checkValid, then the parse: a SyntaxError as Go words it, or success.
  Error Parse(std::string_view data, bool simd = true);
  // For text that Go's scanner has already accepted.
  void ParseValid(std::string_view data);
  Document& doc() { return *doc_; }

 private:
  Document* doc_;
};

// Walks a parsed document, value by value. Type mismatches are recorded (the first one is
// reported) and decoding goes on, as Go does; errors of custom decoders stop it.
struct Reader {
  // The member names that lead to the value being decoded, innermost last, for Go's error texts.
  struct FieldPath {
    const std::string* name;
    const FieldPath* outer;
  };

  const uint64_t* tape;
  const uint8_t* strings;
  size_t t = 1;  // the word of the current value
  Document* doc;
  Error type_error;
  // Go's error context: the record being decoded and the path of member names.
  const std::string* ctx_struct = nullptr;
  const FieldPath* ctx_path = nullptr;

  explicit Reader(Document& d);

  // '{', '[', '"', 't', 'f', 'n', or a number: 'l' (int64), 'u' (above int64) or 'd' (anything
  // else: a fraction or exponent, or an integer too long for 64 bits).
  char Type() const { return static_cast<char>(tape[t] >> 56); }
  bool IsNumber() const {
    char c = Type();
    return c == 'l' || c == 'u' || c == 'd';
  }
  // Of a container: how many members or elements it holds, saturated at 0xffffff.
  uint32_t Count() const { return static_cast<uint32_t>(tape[t] >> 32) & 0xffffff; }
  // Of a container: the word past its end.
  size_t After() const { return static_cast<uint32_t>(tape[t]); }
  // The string here (a member name or a value), unescaped; moves past it.
  std::string_view String() {
    const uint8_t* s = strings + (tape[t++] & 0x00ffffffffffffffULL);
    uint32_t n;
    std::memcpy(&n, s, sizeof n);
    return {reinterpret_cast<const char*>(s + sizeof n), n};
  }
  void Skip() {
    char c = Type();
    if (c == '{' || c == '[') t = After();
    else t += IsNumber() ? 2 : 1;
  }
  // The integer here, when the literal is one within [lo, hi]; the reader stays on it.
  bool SignedHere(int64_t lo, int64_t hi, int64_t& out) const {
    char c = Type();
    if (c == 'l') {
      int64_t n;
      std::memcpy(&n, &tape[t + 1], sizeof n);
      if (n < lo || n > hi) return false;
      out = n;
      return true;
    }
    if (c == 'u' && hi >= 0) {
      uint64_t n;
      std::memcpy(&n, &tape[t + 1], sizeof n);
      if (n > static_cast<uint64_t>(hi)) return false;
      out = static_cast<int64_t>(n);
      return true;
    }
    return false;
  }
  bool UnsignedHere(uint64_t hi, uint64_t& out) const {
    char c = Type();
    uint64_t n;
    std::memcpy(&n, &tape[t + 1], sizeof n);
    if (c == 'l' && static_cast<int64_t>(n) < 0) return false;
    if ((c != 'l' && c != 'u') || n > hi) return false;
    out = n;
    return true;
  }
  // The number here as Go's ParseFloat reads its literal; false when out of range.
  bool FloatHere(int bits, double& out) const;
  // The source text of the value here; RawValue moves past it.
  std::string_view Token() const;
  std::string_view RawValue();
  // "string", "number", "object", ... for the value here.
  std::string_view Kind() const;
  // Records "json: cannot unmarshal <what> into Go ... of type <type>".
  void Mismatch(std::string_view what, const std::string& type);
  // Records the mismatch of the value here and moves past it; for a number that does not fit,
  // the message quotes the literal.
  void MismatchSkip(const std::string& type);
  void NumberMismatchSkip(const std::string& type);
};

Error DecodeAny(Reader& r, Any& out);
// Token parsers: false when the text is not an integer in range / a float in range.
bool ParseInt64(std::string_view s, int64_t& out);
bool ParseUint64(std::string_view s, uint64_t& out);
bool ParseFloat(std::string_view s, int bits, double& out);
Error DecodeBase64(std::string_view s, std::vector<uint8_t>& out);
Error DecodeTime(std::string_view raw, Time& out);
// Go's complaint about a ",string" field whose text is not a literal of its kind; no text when
// the value was not a string at all.
Error InvalidStringTag(std::optional<std::string_view> text, const std::string& type);

template <typename T>
Error Decode(Reader& r, T& v);
template <typename T>
Error DecodeQuotedText(Reader& r, T& v, std::string_view inner);

// Named is the type shown in errors (an enum or Duration rather than its representation).
template <typename Named, typename T>
void DecodeInteger(Reader& r, T& v) {
  if constexpr (std::is_signed_v<T>) {
    int64_t n;
    if (r.SignedHere(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n)) {
      v = static_cast<T>(n);
      r.t += 2;
      return;
    }
  } else {
    uint64_t n;
    if (r.UnsignedHere(std::numeric_limits<T>::max(), n)) {
      v = static_cast<T>(n);
      r.t += 2;
      return;
    }
  }
  r.NumberMismatchSkip(TypeName<Named>());
}

template <typename T>
Error DecodeScalar(Reader& r, T& v) {
  char c = r.Type();
  if constexpr (std::is_same_v<T, bool>) {
    if (c == 't' || c == 'f') {
      v = c == 't';
      r.t++;
      return {};
    }
  } else if constexpr (Integer<T> || std::is_same_v<T, Duration>) {
    if (r.IsNumber()) {
      if constexpr (std::is_same_v<T, Duration>) {
        int64_t n = v.count();
        DecodeInteger<T>(r, n);
        v = Duration(n);
      } else {
        DecodeInteger<T>(r, v);
      }
      return {};
    }
  } else if constexpr (std::is_enum_v<T>) {
    if (r.IsNumber()) {
      auto n = static_cast<std::underlying_type_t<T>>(v);
      DecodeInteger<T>(r, n);
      v = static_cast<T>(n);
      return {};
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (r.IsNumber()) {
      double d;
      if (r.FloatHere(sizeof(T) == 4 ? 32 : 64, d)) {
        v = static_cast<T>(d);
        r.t += 2;
      } else {
        r.NumberMismatchSkip(TypeName<T>());
      }
      return {};
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c == '"') {
      std::string_view s = r.String();
      // Copied without assign's general path (which allows for overlap, never the case here);
      // a string that has to grow is built afresh, as assign would reserve up to twice the length.
      if (s.size() <= v.capacity()) {
        v.clear();
        v.append(s);
      } else {
        v = std::string(s);
      }
      return {};
    }
  }
  r.MismatchSkip(TypeName<T>());
  return {};
}

// A ",string" field: the value is a JSON string holding the field's JSON text.
template <typename T>
Error DecodeQuoted(Reader& r, T& v) {
  char c = r.Type();
  if (c == 'n') return Decode(r, v);
  if (c != '"') {
    r.Skip();
    if (!r.type_error) r.type_error = InvalidStringTag(std::nullopt, TypeName<T>());
    return {};
  }
  std::string_view inner = r.String();
  if constexpr (PointerLike<T>) {
    using E = typename PointeeOf<T>::type;
    if (!v) {
      if constexpr (IsOptional<T>::value) v.emplace();
      else v.reset(new E());
    }
    return DecodeQuotedText<E>(r, *v, inner);
  } else {
    return DecodeQuotedText<T>(r, v, inner);
  }
}

template <typename Root, typename Owner, auto Ptr>
Error DecodeField(void* record, Reader& r, bool quoted) {
  auto& v = FieldRef<Root, Owner, Ptr>(record);
  return quoted ? DecodeQuoted(r, v) : Decode(r, v);
}

template <typename T>
Error DecodeRecord(Reader& r, T& v) {
  const RecordInfo& info = RecordOf<T>();
  if (r.Type() != '{') {
    r.MismatchSkip(info.name);
    return {};
  }
  r.t++;
  const std::string* saved_struct = r.ctx_struct;
  const Reader::FieldPath* saved_path = r.ctx_path;
  // The error context is this record's for all its members (only their name changes); members
  // that are skipped never record an error. A nested record puts back what it found.
  Reader::FieldPath path{nullptr, saved_path};
  r.ctx_struct = &info.name;
  r.ctx_path = &path;
  size_t next = 0;  // members usually come in declaration order: the field after the last one
  while (r.Type() != '}') {
    std::string_view key = r.String();
    if (const FieldInfo* f = info.FindNext(key, next)) {
      path.name = &f->name;
      NORVAK_RETURN_IF_ERROR(f->decode(&v, r, f->quoted));
    } else {
      r.Skip();
    }
  }
  r.ctx_struct = saved_struct;
  r.ctx_path = saved_path;
  r.t++;
  return {};
}

template <typename K>
bool ParseMapKey(Reader& r, std::string_view s, K& out) {
  if constexpr (std::is_enum_v<K>) {
    auto n = static_cast<std::underlying_type_t<K>>(0);
    if (!ParseMapKey(r, s, n)) return false;
    out = static_cast<K>(n);
    return true;
  } else if constexpr (Integer<K>) {
    if constexpr (std::is_signed_v<K>) {
      int64_t n;
      if (ParseInt64(s, n) && n >= std::numeric_limits<K>::min() && n <= std::numeric_limits<K>::max()) {
        out = static_cast<K>(n);
        return true;
      }
    } else {
      uint64_t n;
      if (ParseUint64(s, n) && n <= std::numeric_limits<K>::max()) {
        out = static_cast<K>(n);
        return true;
      }
    }
    r.Mismatch("number " + std::string(s), TypeName<K>());
    return false;
  } else {
    out = K(s);
    return true;
  }
}

template <typename T>
Error DecodeMap(Reader& r, T& m) {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  if (r.Type() != '{') {
    r.MismatchSkip(TypeName<T>());
    return {};
  }
  r.t++;
  while (r.Type() != '}') {
    std::string_view key = r.String();
    if constexpr (std::is_same_v<K, std::string> && requires { m.try_emplace(K(key)); }) {
      // Go decodes each element into a new value and stores it once decoded: a new key's
      // element can be decoded in its place, and goes again should its decoder fail.
      auto [it, inserted] = m.try_emplace(K(key));
      if (inserted) {
        if (Error err = Decode(r, it->second)) {
          m.erase(it);
          return err;
        }
        continue;
      }
      V val{};
      NORVAK_RETURN_IF_ERROR(Decode(r, val));
      it->second = std::move(val);
    } else {
      V val{};
      NORVAK_RETURN_IF_ERROR(Decode(r, val));
      K k{};
      if (ParseMapKey(r, key, k)) m.insert_or_assign(std::move(k), std::move(val));
    }
  }
  r.t++;
  return {};
}

template <typename T>
Error DecodeList(Reader& r, T& v) {
  if (r.Type() != '[') {
    r.MismatchSkip(TypeName<T>());
    return {};
  }
  if constexpr (requires(size_t n) { v.reserve(n); }) {
    // The count is exact below the saturation mark, and bounded by the input's size.
    if (uint32_t count = r.Count(); count < 0xffffff && v.capacity() < count) v.reserve(count);
  }
  r.t++;
  size_t i = 0;
  while (r.Type() != ']') {
    if constexpr (IsStdArray<T>::value) {
      if (i < v.size()) {
        NORVAK_RETURN_IF_ERROR(Decode(r, v[i]));
      } else {
        r.Skip();
      }
    } else {
      if (i >= v.size()) v.emplace_back();
      NORVAK_RETURN_IF_ERROR(Decode(r, v[i]));
    }
    i++;
  }
  r.t++;
  if constexpr (IsStdArray<T>::value) {
    for (; i < v.size(); i++) v[i] = typename T::value_type{};
  } else {
    v.resize(i);
  }
  return {};
}

template <typename T>
Error Decode(Reader& r, T& v) {
  char c = r.Type();
  if constexpr (std::is_same_v<T, Any>) {
    return DecodeAny(r, v);
  } else if constexpr (HasCodecDecode<T> || HasUnmarshalJSON<T> || std::is_same_v<T, Time>) {
    std::string_view raw = r.RawValue();
    if constexpr (HasCodecDecode<T>) return Codec<T>::Decode(raw, v);
    else if constexpr (HasUnmarshalJSON<T>) return v.UnmarshalJSON(raw);
    else return DecodeTime(raw, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v.bytes.assign(r.RawValue());
    return {};
  } else if constexpr (PointerLike<T>) {
    if (c == 'n') {
      r.t++;
      v.reset();
      return {};
    }
    if (!v) {
      if constexpr (IsOptional<T>::value) v.emplace();
      else v.reset(new typename T::element_type());
    }
    return Decode(r, *v);
  } else {
    if (c == 'n') {
      r.t++;
      // Go resets slices and maps on null and leaves every other value as it was.
      if constexpr (MapLike<T> || (ListLike<T> && !IsStdArray<T>::value)) v.clear();
      return {};
    }
    if constexpr (Bytes<T>) {
      if (c == '"') {
        Error err = DecodeBase64(r.String(), v);
        if (err && !r.type_error) r.type_error = err;
        return {};
      }
      return DecodeList(r, v);
    } else if constexpr (MapLike<T>) {
      return DecodeMap(r, v);
    } else if constexpr (ListLike<T>) {
      return DecodeList(r, v);
    } else if constexpr (IsDescribed<T>) {
      return DecodeRecord(r, v);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, Duration>) {
      return DecodeScalar(r, v);
    } else {
      static_assert(IsDescribed<T>, "no JSON form for this type: describe it, or give it a Codec");
      return {};
    }
  }
}

// The text inside the quotes must be a literal of the field's kind (a string literal for strings).
template <typename T>
Error DecodeQuotedText(Reader& r, T& v, std::string_view inner) {
  bool ok = !inner.empty() && (std::is_same_v<T, std::string> ? inner.front() == '"'
                                                              : (inner.front() != '"' && inner.front() != '{' &&
                                                                 inner.front() != '['));
  ParsedInput in;
  if (!ok || !in.Parse(inner).ok()) return InvalidStringTag(inner, TypeName<T>());
  Reader sub(in.doc());
  sub.ctx_struct = r.ctx_struct;
  sub.ctx_path = r.ctx_path;
  NORVAK_RETURN_IF_ERROR(Decode(sub, v));
  if (sub.type_error && !r.type_error) r.type_error = sub.type_error;
  return {};
}

// Decodes input that Go's scanner has already accepted.
template <typename T>
Error DecodeValid(std::string_view data, T& out) {
  ParsedInput in;
  in.ParseValid(data);
  Reader r(in.doc());
  NORVAK_RETURN_IF_ERROR(Decode(r, out));
  return r.type_error;
}

}  // namespace detail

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
  Writer w(out, false);
  NORVAK_RETURN_IF_ERROR(detail::Encode(v, w));
  return detail::Canonicalize(out);
}

namespace detail {
// Unmarshal. Without simdjson the parse is Go's scanner and our own tape alone, as for input
// simdjson refuses; tests hold the two side by side.
template <typename T>
Error UnmarshalWith(std::string_view data, T& out, bool simd) {
  ParsedInput in;
  NORVAK_RETURN_IF_ERROR(in.Parse(data, simd));
  Reader r(in.doc());
  NORVAK_RETURN_IF_ERROR(Decode(r, out));
  return r.type_error;
}
}  // namespace detail

template <typename T>
Error Unmarshal(std::string_view data, T& out) {
  return detail::UnmarshalWith(data, out, true);
}

template <typename T>
Error Decoder::Decode(T& out) {
  Result<std::string_view> raw = ReadValue();
  if (!raw.ok()) return raw.error();
  return detail::DecodeValid(*raw, out);
}

}  // namespace norvak::base::json

namespace norvak::base {

// A decoded `any` prints as Go prints what encoding/json decodes: map[k:v ...] with sorted
// keys, [a b] for lists, bare texts and numbers, <nil> for null; %#v prints its JSON text.
template <>
struct Formatter<json::Any> {
  static void Format(Printer& p, const json::Any& v, char32_t verb);
};

}  // namespace norvak::base
