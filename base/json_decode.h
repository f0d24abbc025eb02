// Decoding, as Go's encoding/json reads: the parsed document's reader and the decoders.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_encode.h"
#include "base/json_types.h"
#include "base/result.h"

namespace norvak::base::json {
namespace detail {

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
