// Go's fmt: Sprintf, Sprint, Sprintln and Errorf with Go's verbs, flags and error texts.
//
// Each argument is erased into an ArgRef that knows how to print itself. How a type prints
// is decided here once: a Formatter<T> specialisation wins; then errors, Stringers
// (`std::string String() const`), Duration and Time; then the built-in kinds (bool, integers,
// enums, floats, strings, optionals, pointers, containers, pairs, records described with
// BOOST_DESCRIBE_STRUCT).
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/traits.h"

namespace norvak::base {

class Printer;

// Specialise to control how a type prints:
//   template <> struct norvak::base::Formatter<MyType> {
//     static void Format(Printer& p, const MyType& v, char32_t verb);
//   };
// The specialisation must be visible wherever the type is printed.
template <typename T>
struct Formatter;

// Go's fmt flags of the verb being printed.
struct FormatFlags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// Go's %T name of a type: "int64", "string", "[]string", "map[string]int", "*ipc.Info",
// and for classes the last namespace plus the name ("ipc.PingResponse").
template <typename T>
std::string TypeName();

namespace detail {
struct ArgVTable;
struct ArgRef {
  const void* ptr = nullptr;
  const ArgVTable* vt = nullptr;
};
template <typename T>
ArgRef MakeArgRef(const T& v);
std::string ShortTypeName(const std::type_info& info);
std::string DoPrintf(std::string_view format, std::span<const ArgRef> args, std::vector<int>* wrapped);
std::string DoPrint(std::span<const ArgRef> args, bool line);
}  // namespace detail

// The output and state of one Sprintf call; Formatter specialisations write through it.
class Printer {
 public:
  FormatFlags& flags() { return flags_; }
  std::string& buffer() { return buf_; }

  void WriteString(std::string_view s) { buf_ += s; }
  // Writes s padded to the width (counted in runes), on the side the flags ask for.
  void Pad(std::string_view s);
  void WritePadding(int n);

  // Go's fmtBool, fmtInteger, fmtFloat, fmtString, fmtBytes, fmtPointer, for a verb.
  void FmtBool(bool v, char32_t verb);
  void FmtInteger(uint64_t v, bool is_signed, char32_t verb);
  void FmtFloat(double v, int size, char32_t verb);
  void FmtString(std::string_view s, char32_t verb);
  // Go's fmtBytes for a byte slice: false when the verb is not one of its own (the caller then
  // prints the slice as any other). type_name heads the %#v form; nil is Go's nil slice.
  bool FmtBytes(std::string_view bytes, char32_t verb, std::string_view type_name, bool nil);
  void FmtPointer(const void* p, char32_t verb, std::string_view type_name);
  // "%!d(type=value)" for the value being printed.
  void BadVerb(char32_t verb);
  // Go's "<nil>" for a nil interface: padded for %v, an error text for other verbs.
  void NilValue(char32_t verb, int depth);

  // Prints any printable value, as a nested value at the given depth.
  template <typename T>
  void Print(const T& v, char32_t verb, int depth = 0);

  // The value being printed, named by BadVerb; set by Print and DoPrintf.
  detail::ArgRef current;

 private:
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void Fmt0x64(uint64_t v, bool leading0x);
  void FmtUnicode(uint64_t u);
  void FmtSbx(std::string_view s, bool upper);
  void FmtQ(std::string_view s);
  std::string_view Truncate(std::string_view s) const;

  FormatFlags flags_;
  std::string buf_;
  bool in_bad_verb_ = false;  // a Formatter refusing %v must not recurse forever
};

namespace detail {

struct ArgVTable {
  void (*print)(Printer& p, const void* v, char32_t verb, int depth);
  std::string (*type_name)(const void* v);
  bool (*to_int)(const void* v, int* out);      // for '*' width and precision
  bool (*as_error)(const void* v, Error* out);  // for %w in Errorf
  bool (*is_nil_interface)(const void* v);      // an empty Error: Go's nil interface
  bool (*as_pointer)(const void* v, const void** out);  // for %p
  bool is_string;                               // Sprint adds no space next to strings
};

template <typename T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasFormatter = requires(Printer& p, const T& v) { Formatter<T>::Format(p, v, U'v'); };

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

// Element types whose ranges print as Go's []byte.
template <typename E>
concept ByteElement = std::is_same_v<E, uint8_t> || std::is_same_v<E, char> || std::is_same_v<E, std::byte>;

template <typename T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;

template <typename T>
concept RangeLike = std::ranges::range<const T> && !StringLike<T> && !MapLike<T>;

template <typename T>
struct IsChronoDuration : std::false_type {};
template <typename R, typename P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <typename T>
struct PointerTraits {
  static constexpr bool value = false;
};
template <typename T>
struct PointerTraits<T*> {
  static constexpr bool value = true;
  using element = T;
};
template <typename T>
struct PointerTraits<std::shared_ptr<T>> {
  static constexpr bool value = true;
  using element = T;
};
template <typename T, typename D>
struct PointerTraits<std::unique_ptr<T, D>> {
  static constexpr bool value = true;
  using element = T;
};

template <typename T>
concept Described = boost::describe::has_describe_members<T>::value;

template <typename T>
concept ErrorValue = std::is_base_of_v<ErrorImpl, T>;

template <typename T>
concept PointerLike = PointerTraits<T>::value && !StringLike<T>;

template <typename T>
const void* RawPointer(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<const void*>(v);
  } else {
    return static_cast<const void*>(v.get());
  }
}

// Whether a pointer to E prints as the value it points at: types with their own text
// (Go's methods are usually on the pointer).
template <typename E>
constexpr bool PrintsThroughPointer() {
  return HasFormatter<E> || ErrorValue<E> || Stringer<E>;
}

// Whether a pointer to E prints as "&" and the value at the top level, as Go does for
// pointers to structs, slices and maps.
template <typename E>
constexpr bool PrintsWithAmpersand() {
  return Described<E> || MapLike<E> || RangeLike<E> || IsPair<E>::value;
}

template <typename T>
void PrintDescribed(Printer& p, const T& v, char32_t verb, int depth);

template <typename T>
concept ByteRange = RangeLike<T> && ByteElement<std::remove_cvref_t<std::ranges::range_value_t<const T>>>;

// Go names a []byte argument "[]byte" but a nested one by its reflected type, "[]uint8".
inline std::string_view ByteSliceTypeName(int depth) { return depth == 0 ? "[]byte" : "[]uint8"; }

template <typename T>
void PrintRange(Printer& p, const T& v, char32_t verb, int depth);

template <typename T>
void PrintMap(Printer& p, const T& v, char32_t verb, int depth);

inline bool MethodVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Go's handleMethods for a text-bearing value (error or Stringer).
inline void PrintText(Printer& p, const std::string& text, char32_t verb) {
  if (verb == 'w') verb = 'v';
  if (MethodVerb(verb)) {
    p.FmtString(text, verb);
  } else {
    p.BadVerb(verb);
  }
}

template <typename T>
void PrintValue(Printer& p, const T& v, char32_t verb, int depth) {
  if constexpr (HasFormatter<T>) {
    Formatter<T>::Format(p, v, verb);
  } else if constexpr (std::is_same_v<T, Error>) {
    if (!v) {
      p.NilValue(verb, depth);
    } else {
      PrintText(p, v.Message(), verb);
    }
  } else if constexpr (ErrorValue<T>) {
    PrintText(p, v.Message(), verb);
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (MethodVerb(verb) && !p.flags().sharp_v) {
      p.FmtString(FormatDuration(v), verb);
    } else {
      p.FmtInteger(static_cast<uint64_t>(v.count()), true, verb);
    }
  } else if constexpr (IsChronoDuration<T>::value) {
    p.Print(std::chrono::duration_cast<Duration>(v), verb, depth);
  } else if constexpr (std::is_same_v<T, Time>) {
    PrintText(p, FormatTimeString(v), verb);
  } else if constexpr (Stringer<T> && !Described<T>) {
    PrintText(p, v.String(), verb);
  } else if constexpr (Stringer<T>) {
    // A record with a String method prints that text, except for %#v (Go's GoStringer aside).
    if (MethodVerb(verb) && !p.flags().sharp_v) {
      p.FmtString(v.String(), verb);
    } else {
      PrintDescribed(p, v, verb, depth);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    p.FmtBool(v, verb);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    p.FmtInteger(static_cast<uint64_t>(static_cast<U>(v)), std::is_signed_v<U>, verb);
  } else if constexpr (std::is_integral_v<T>) {
    p.FmtInteger(static_cast<uint64_t>(v), std::is_signed_v<T>, verb);
  } else if constexpr (std::is_floating_point_v<T>) {
    p.FmtFloat(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, verb);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    p.NilValue(verb, depth);
  } else if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*>) {
    p.FmtString(v ? std::string_view(v) : std::string_view(), verb);
  } else if constexpr (StringLike<T>) {
    p.FmtString(std::string_view(v), verb);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    p.FmtString(v.native(), verb);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      p.Print(*v, verb, depth);
    } else if constexpr (ByteRange<typename T::value_type>) {
      // An absent byte slice is Go's nil []byte.
      p.FmtBytes({}, verb, ByteSliceTypeName(depth), true);
    } else {
      p.NilValue(verb, depth);
    }
  } else if constexpr (PointerLike<T>) {
    using E = std::remove_cv_t<typename PointerTraits<T>::element>;
    const void* raw = RawPointer(v);
    if constexpr (PrintsThroughPointer<E>()) {
      if (raw) {
        p.Print(*v, verb, depth);
        return;
      }
      // Go prints a nil receiver of a String or Error method as "<nil>".
      if (MethodVerb(verb) && !p.flags().sharp_v) {
        p.Pad("<nil>");
        return;
      }
    }
    if constexpr (PrintsWithAmpersand<E>()) {
      if (raw && depth == 0) {
        p.WriteString("&");
        p.Print(*v, verb, depth + 1);
        return;
      }
    }
    p.FmtPointer(raw, verb, TypeName<T>());
  } else if constexpr (IsPair<T>::value) {
    p.WriteString("{");
    p.Print(v.first, verb, depth + 1);
    p.WriteString(p.flags().sharp_v ? ", " : " ");
    p.Print(v.second, verb, depth + 1);
    p.WriteString("}");
  } else if constexpr (MapLike<T>) {
    PrintMap(p, v, verb, depth);
  } else if constexpr (RangeLike<T>) {
    PrintRange(p, v, verb, depth);
  } else if constexpr (Described<T>) {
    PrintDescribed(p, v, verb, depth);
  } else {
    static_assert(sizeof(T) == 0,
                  "norvak::base::Sprintf cannot print this type: give it a String() method, describe it with "
                  "BOOST_DESCRIBE_STRUCT, or specialise norvak::base::Formatter");
  }
}

template <typename T>
void PrintRange(Printer& p, const T& v, char32_t verb, int depth) {
  if constexpr (ByteRange<T>) {
    std::string bytes;
    for (const auto& b : v) bytes += static_cast<char>(b);
    if (p.FmtBytes(bytes, verb, ByteSliceTypeName(depth), false)) return;
  }
  if (p.flags().sharp_v) {
    p.WriteString(TypeName<T>());
    p.WriteString("{");
  } else {
    p.WriteString("[");
  }
  bool first = true;
  for (const auto& e : v) {
    if (!first) p.WriteString(p.flags().sharp_v ? ", " : " ");
    first = false;
    p.Print(e, verb, depth + 1);
  }
  p.WriteString(p.flags().sharp_v ? "}" : "]");
}

template <typename T>
void PrintMap(Printer& p, const T& v, char32_t verb, int depth) {
  // Go prints maps with sorted keys.
  std::vector<const typename T::value_type*> entries;
  for (const auto& e : v) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  if (p.flags().sharp_v) {
    p.WriteString(TypeName<T>());
    p.WriteString("{");
  } else {
    p.WriteString("map[");
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) p.WriteString(p.flags().sharp_v ? ", " : " ");
    p.Print(entries[i]->first, verb, depth + 1);
    p.WriteString(":");
    p.Print(entries[i]->second, verb, depth + 1);
  }
  p.WriteString(p.flags().sharp_v ? "}" : "]");
}

// Go's struct printing: {a b}, %+v {A:a B:b}, %#v pkg.T{A:"a", B:2}. Described bases are
// Go's embedded structs: a field named after the base type.
template <typename T>
void PrintDescribed(Printer& p, const T& v, char32_t verb, int depth) {
  const bool sharp_v = p.flags().sharp_v;
  const bool named = sharp_v || p.flags().plus_v;
  if (sharp_v) p.WriteString(TypeName<T>());
  p.WriteString("{");
  bool first = true;
  auto separator = [&] {
    if (!first) p.WriteString(sharp_v ? ", " : " ");
    first = false;
  };
  using Bases = boost::describe::describe_bases<T, boost::describe::mod_any_access>;
  boost::mp11::mp_for_each<Bases>([&](auto base) {
    using B = typename decltype(base)::type;
    separator();
    if (named) {
      std::string name = TypeName<B>();
      size_t dot = name.rfind('.');
      p.WriteString(dot == std::string::npos ? name : name.substr(dot + 1));
      p.WriteString(":");
    }
    p.Print(static_cast<const B&>(v), verb, depth + 1);
  });
  using Members = boost::describe::describe_members<T, boost::describe::mod_any_access>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    separator();
    if (named) {
      p.WriteString(member.name);
      p.WriteString(":");
    }
    p.Print(v.*member.pointer, verb, depth + 1);
  });
  p.WriteString("}");
}

template <typename T>
std::string ArgTypeName(const void* v) {
  if constexpr (std::is_same_v<T, Error>) {
    const auto& err = *static_cast<const Error*>(v);
    if (!err) return "<nil>";
    // Appended rather than "*" + name: GCC 12 misreads that form as an overlapping copy.
    std::string name = "*";
    name += ShortTypeName(typeid(*err.get()));
    return name;
  } else {
    return TypeName<T>();
  }
}

template <typename T>
bool ArgToInt(const void* v, int* out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    auto value = *static_cast<const T*>(v);
    if constexpr (std::is_signed_v<T>) {
      if (value < -1000000 || value > 1000000) return false;
    } else {
      if (value > 1000000u) return false;
    }
    *out = static_cast<int>(value);
    return true;
  } else {
    return false;
  }
}

template <typename T>
bool ArgAsError(const void* v, Error* out) {
  if constexpr (std::is_same_v<T, Error>) {
    *out = *static_cast<const Error*>(v);
    return true;
  } else if constexpr (PointerTraits<T>::value && !std::is_pointer_v<T>) {
    using E = std::remove_cv_t<typename PointerTraits<T>::element>;
    if constexpr (ErrorValue<E> && std::is_same_v<T, std::shared_ptr<E>>) {
      *out = Error(std::const_pointer_cast<ErrorImpl>(std::static_pointer_cast<const ErrorImpl>(
          *static_cast<const T*>(v))));
      return true;
    }
    return false;
  } else {
    return false;
  }
}

template <typename T>
bool ArgIsNilInterface(const void* v) {
  if constexpr (std::is_same_v<T, Error>) {
    return !*static_cast<const Error*>(v);
  } else {
    return std::is_same_v<T, std::nullptr_t>;
  }
}

template <typename T>
bool ArgAsPointer(const void* v, const void** out) {
  if constexpr (PointerLike<T>) {
    *out = RawPointer(*static_cast<const T*>(v));
    return true;
  } else {
    return false;
  }
}

template <typename T>
void ArgPrint(Printer& p, const void* v, char32_t verb, int depth) {
  PrintValue<T>(p, *static_cast<const T*>(v), verb, depth);
}

template <typename T>
inline constexpr ArgVTable kArgVTable = {&ArgPrint<T>, &ArgTypeName<T>, &ArgToInt<T>, &ArgAsError<T>,
                                         &ArgIsNilInterface<T>, &ArgAsPointer<T>, StringLike<T>};

template <typename T>
ArgRef MakeArgRef(const T& v) {
  return ArgRef{&v, &kArgVTable<std::remove_cvref_t<T>>};
}

}  // namespace detail

template <typename T>
void Printer::Print(const T& v, char32_t verb, int depth) {
  detail::ArgRef saved = current;
  current = detail::MakeArgRef(v);
  detail::PrintValue<T>(*this, v, verb, depth);
  current = saved;
}

template <typename T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (detail::IsChronoDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<U, Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) {
    return "int8";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return "int" + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_integral_v<U>) {
    return "uint" + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (detail::StringLike<U> || std::is_same_v<U, std::filesystem::path>) {
    return "string";
  } else if constexpr (IsOptional<U>::value) {
    return Concat({"*", TypeName<typename U::value_type>()});
  } else if constexpr (detail::PointerLike<U>) {
    return Concat({"*", TypeName<typename detail::PointerTraits<U>::element>()});
  } else if constexpr (detail::MapLike<U>) {
    // A self-nesting container (a JSON value holds JSON values) is named by its own type.
    if constexpr (std::is_same_v<typename U::mapped_type, U>) {
      return detail::ShortTypeName(typeid(U));
    } else {
      return Concat({"map[", TypeName<typename U::key_type>(), "]", TypeName<typename U::mapped_type>()});
    }
  } else if constexpr (detail::RangeLike<U>) {
    using E = std::remove_cvref_t<std::ranges::range_value_t<const U>>;
    if constexpr (std::is_same_v<E, U>) {
      return detail::ShortTypeName(typeid(U));
    } else {
      return Concat({"[]", TypeName<E>()});
    }
  } else {
    return detail::ShortTypeName(typeid(U));
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<detail::ArgRef, sizeof...(Args)> refs = {detail::MakeArgRef(args)...};
  return detail::DoPrintf(format, refs, nullptr);
}

namespace detail {
template <typename T>
inline constexpr bool kPlainText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> || (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
}  // namespace detail

template <typename... Args>
std::string Sprint(const Args&... args) {
  // Sprint of one text is that text: the commonest call (a log line's lone message) skips
  // the printer's state.
  if constexpr (sizeof...(Args) == 1 && (detail::kPlainText<Args> && ...)) {
    if constexpr ((std::is_pointer_v<Args> && ...)) {
      return ((args ? std::string(args) : std::string()), ...);
    } else {
      return (std::string(std::string_view(args)), ...);
    }
  } else {
    const std::array<detail::ArgRef, sizeof...(Args)> refs = {detail::MakeArgRef(args)...};
    return detail::DoPrint(refs, false);
  }
}

template <typename... Args>
std::string Sprintln(const Args&... args) {
  const std::array<detail::ArgRef, sizeof...(Args)> refs = {detail::MakeArgRef(args)...};
  return detail::DoPrint(refs, true);
}

// Go's fmt.Errorf: each %w operand that is an error becomes a cause (one cause unwraps
// singly, several unwrap as members); without %w the result is a plain error.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<detail::ArgRef, sizeof...(Args)> refs = {detail::MakeArgRef(args)...};
  std::vector<int> wrapped;
  std::string text = detail::DoPrintf(format, refs, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(text));
  std::sort(wrapped.begin(), wrapped.end());
  wrapped.erase(std::unique(wrapped.begin(), wrapped.end()), wrapped.end());
  std::vector<Error> causes;
  for (int i : wrapped) {
    Error e;
    if (refs[i].vt->as_error(refs[i].ptr, &e)) causes.push_back(std::move(e));
  }
  return WrapErrors(std::move(text), std::move(causes));
}

}  // namespace norvak::base
