/*
 * Formats values into text by the rules of Go's fmt verbs. DoPrintf runs a PrintfState over the
 * format, which parses flags, width, precision and argument indexes into the Printer's flags and
 * then lets the argument's vt print itself through the Fmt methods; DoPrint does the same without
 * a format. Text from both the parser and the Fmt methods goes to one buffer, in order. The flags
 * are shared state, so a method that changes them for an inner call puts them back. The printer's
 * current argument must be set before a value is printed, because BadVerb reads it. Mistakes in a
 * format show up as text such as %!d(MISSING) in the result, not as an error.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace norvak::base {

namespace {

// Index 16 is the letter of the hex prefix, so upper-case digits come with 0X and lower-case ones
// with 0x.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// The digits and decimal exponent of the shortest text that reads back as v (v finite, > 0).
struct ShortestDigits {
  std::string digits;  // no leading or trailing zeros
  int exp;             // v = 0.digits * 10^(exp + 1)... i.e. first digit has weight 10^exp
};

// Takes the scientific text apart: 1500 gives "1.5e+03", hence digits "15" and exp 3. For size 32
// the value is narrowed to float first, since the shortest text for a float is shorter than that
// for the same value as a double: 0.1f gives 1e-01, not 1.0000000149011612e-01.
ShortestDigits Shortest(double v, int size) {
  char buf[64];
  std::to_chars_result r = size == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  // atoi needs a terminated string, hence the copy; it accepts the sign in "+03".
  out.exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Go's strconv.FormatFloat for the formats e, E, f, g, G with prec -1 (shortest) or >= 0.
std::string FormatFloat(double v, char fmt, int prec, int size) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool upper = fmt == 'E' || fmt == 'G';
  const char lower_fmt = static_cast<char>(upper ? fmt + ('a' - 'A') : fmt);
  char buf[1100];
  std::string out;
  if (prec >= 0 && lower_fmt != 'g') {
    auto format = lower_fmt == 'e' ? std::chars_format::scientific : std::chars_format::fixed;
    auto r = std::to_chars(buf, buf + sizeof buf, v, format, prec);
    out.assign(buf, r.ptr);
  } else if (prec >= 0) {
    // C's %g agrees with Go's for an explicit precision: no trailing zeros, %e below 1e-4 or
    // from 10^prec on.
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    out = buf;
  } else if (lower_fmt == 'e' || lower_fmt == 'f') {
    auto format = lower_fmt == 'e' ? std::chars_format::scientific : std::chars_format::fixed;
    auto r = size == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                        : std::to_chars(buf, buf + sizeof buf, v, format);
    out.assign(buf, r.ptr);
  } else {
    // Shortest %g: %e when the exponent is below -4 or at least 6 (Go's rule for shortest).
    bool neg = std::signbit(v);
    // Zero is handled apart because it has no first significant digit; signbit, unlike a
    // comparison with 0, still sees the sign of -0.
    double a = std::fabs(v);
    if (a == 0) {
      out = neg ? "-0" : "0";
    } else {
      ShortestDigits d = Shortest(a, size);
      const int nd = static_cast<int>(d.digits.size());
      if (neg) out += '-';
      // For example 1500000 has digits "15" and exp 6, and becomes 1.5e+06.
      if (d.exp < -4 || d.exp >= 6) {
        out += d.digits[0];
        if (nd > 1) {
          out += '.';
          out += d.digits.substr(1);
        }
        std::snprintf(buf, sizeof buf, "e%c%02d", d.exp < 0 ? '-' : '+', std::abs(d.exp));
        out += buf;
      } else {
        // dp is the number of digits before the decimal point. 0.00015 has dp -3 and gets three
        // zeros after "0."; 1500 has dp 4 with two digits and is filled up with two zeros; 12.5
        // has dp 2 and is split after "12".
        const int dp = d.exp + 1;
        if (dp <= 0) {
          out += "0.";
          out.append(static_cast<size_t>(-dp), '0');
          out += d.digits;
        } else if (dp >= nd) {
          out += d.digits;
          out.append(static_cast<size_t>(dp - nd), '0');
        } else {
          out += d.digits.substr(0, dp);
          out += '.';
          out += d.digits.substr(dp);
        }
      }
    }
  }
  // NaN and the infinities have already returned, so the exponent mark is the one letter here.
  if (upper) {
    for (char& c : out) {
      if (c == 'e') c = 'E';
    }
  }
  return out;
}

}  // namespace

// ---- Printer ----

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  // Zero padding only ever goes on the left.
  buf_.append(static_cast<size_t>(n), flags_.zero && !flags_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!flags_.wid_present || flags_.wid == 0) {
    buf_ += s;
    return;
  }
  // Width counts runes, not bytes, so that text outside ASCII lines up too. Text wider than the
  // field makes this negative, which WritePadding ignores; nothing is cut off.
  int width = flags_.wid - static_cast<int>(RuneCount(s));
  if (!flags_.minus) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}

// Writes %!verb(type=value) for a verb the value does not support. It takes the value from
// current, not from a parameter, so current must already be the argument being printed.
void Printer::BadVerb(char32_t verb) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  if (current.vt == nullptr || current.vt->is_nil_interface(current.ptr)) {
    buf_ += "<nil>";
  } else if (in_bad_verb_) {
    buf_ += '?';
  } else {
    // Printing the value with 'v' can itself end in BadVerb. The mark makes that nested call write
    // '?' instead of recursing without end.
    in_bad_verb_ = true;
    buf_ += current.vt->type_name(current.ptr);
    buf_ += '=';
    current.vt->print(*this, current.ptr, 'v', 0);
    in_bad_verb_ = false;
  }
  buf_ += ')';
}

// Below the top level a nil is written bare whatever the verb; at depth 0 only 'v' accepts it, and
// there the width applies.
void Printer::NilValue(char32_t verb, int depth) {
  if (depth > 0) {
    buf_ += "<nil>";
  } else if (verb == 'v') {
    Pad("<nil>");
  } else {
    BadVerb(verb);
  }
}

void Printer::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

// v carries the raw 64 bits, and is_signed says whether to read them as two's complement. For 'c'
// and 'q' a negative number is therefore a huge one, above kMaxRune, and prints as kRuneError.
void Printer::FmtInteger(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // With %#v an unsigned number is shown in hex, a signed one in decimal.
      if (flags_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, false);
      }
      return;
    case 'd': FmtIntegerBase(v, 10, is_signed, verb, false); return;
    case 'b': FmtIntegerBase(v, 2, is_signed, verb, false); return;
    case 'o':
    case 'O': FmtIntegerBase(v, 8, is_signed, verb, false); return;
    case 'x': FmtIntegerBase(v, 16, is_signed, verb, false); return;
    case 'X': FmtIntegerBase(v, 16, is_signed, verb, true); return;
    case 'c': {
      std::string s;
      AppendRune(s, v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
      Pad(s);
      return;
    }
    case 'q': {
      char32_t r = v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
      Pad(flags_.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
      return;
    }
    case 'U': FmtUnicode(v); return;
    default: BadVerb(verb); return;
  }
}

void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  // FmtIntegerBase decides on the prefix from the sharp flag, so the flag is set to the caller's
  // wish for this one call; width and the other flags still apply.
  bool sharp = flags_.sharp;
  flags_.sharp = leading0x;
  FmtIntegerBase(v, 16, false, 'v', false);
  flags_.sharp = sharp;
}

// Go's fmt.fmtInteger.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude 2^63 has no signed
  // form.
  if (negative) u = uint64_t{0} - u;
  // Two ways to ask for leading zeros: %.3d or %03d; with both, the zero flag is ignored.
  int prec = 0;
  if (flags_.prec_present) {
    prec = flags_.prec;
    // A zero with precision 0 has no digits at all: %.0d leaves just the width, filled with spaces
    // even if the zero flag is set.
    if (prec == 0 && u == 0) {
      bool old_zero = flags_.zero;
      flags_.zero = false;
      WritePadding(flags_.wid);
      flags_.zero = old_zero;
      return;
    }
  } else if (flags_.zero && !flags_.minus && flags_.wid_present) {
    // Zero padding is turned into a precision so that the zeros land between sign and digits:
    // %+05d of 42 has precision 4 and gives +0042.
    prec = flags_.wid;
    if (negative || flags_.plus || flags_.space) --prec;  // room for the sign
  }
  // The text is built back to front, lowest digit first, then zeros, prefix and sign, and reversed
  // at the end. This is why the prefixes are spelled "b0" and "o0". For %#x, -255 collects "ffx0-"
  // and comes out as -0xff.
  std::string buf;
  if (u == 0) buf += '0';
  while (u > 0) {
    buf += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  }
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (flags_.sharp) {
    switch (base) {
      case 2: buf += "b0"; break;
      case 8:
        // The octal mark is a leading zero, added only where none stands yet: 8 becomes 010, while
        // 0 stays 0.
        if (buf.back() != '0') buf += '0';
        break;
      case 16:
        buf += digits[16];
        buf += '0';
        break;
      default: break;
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (flags_.plus) {
    buf += '+';
  } else if (flags_.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  // The zeros asked for are already among the digits; with the flag left on, Pad could put more of
  // them before the sign. It is restored because the same flags may serve the next element, as in
  // FmtBytes.
  bool old_zero = flags_.zero;
  flags_.zero = false;
  Pad(buf);
  flags_.zero = old_zero;
}

void Printer::FmtUnicode(uint64_t u) {
  // A precision can only widen the four digits: 'A' is U+0041, and %.6U makes it U+000041.
  int prec = 4;
  if (flags_.prec_present && flags_.prec > 4) prec = flags_.prec;
  std::string hex;
  uint64_t x = u;
  // The loop runs at least once, so that 0 still yields a digit.
  do {
    hex += kUpperDigits[x & 0xF];
    x >>= 4;
  } while (x > 0);
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string out = "U+" + hex;
  // %#U adds the character itself in quotes, but only if it is a printable rune.
  if (flags_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  bool old_zero = flags_.zero;
  flags_.zero = false;
  Pad(out);
  flags_.zero = old_zero;
}

// Go's fmt.fmtFloat.
void Printer::FmtFloat(double v, int size, char32_t verb) {
  char fmt = 0;
  int prec = -1;
  switch (verb) {
    case 'v': fmt = 'g'; break;
    case 'g':
    case 'G': fmt = static_cast<char>(verb); break;
    case 'e':
    case 'E':
    case 'f': fmt = static_cast<char>(verb); prec = 6; break;
    case 'F': fmt = 'f'; prec = 6; break;
    default: BadVerb(verb); return;
  }
  if (flags_.prec_present) prec = flags_.prec;
  std::string num = FormatFloat(v, fmt, prec, size);
  // From here on num starts with a sign or the space that replaces it, so num[1] is the first
  // character of the number proper. A '+' nobody asked for is dropped again at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (flags_.space && num[0] == '+' && !flags_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = flags_.zero;
    flags_.zero = false;
    // NaN loses the '+' added above, whereas infinity keeps its sign even without the plus flag.
    if (num[1] == 'N' && !flags_.space && !flags_.plus) num.erase(0, 1);
    Pad(num);
    flags_.zero = old_zero;
    return;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros up to the precision.
  if (flags_.sharp) {
    // digits counts the significant digits still owed; leading zeros do not count. %#g of 1.5
    // starts with 6, uses two and appends four zeros, giving 1.50000. The exponent is set aside in
    // tail meanwhile, so that point and zeros go in before it.
    int digits = 0;
    if (fmt == 'g' || fmt == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // A lone 0 counts as one significant digit, so %#g of 0 gives 0.00000 with five zeros after
      // the point.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      --digits;
    }
    num += tail;
  }
  if (flags_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (flags_.zero && !flags_.minus && flags_.wid_present && flags_.wid > static_cast<int>(num.size())) {
      // The sign is written first and the rest after the zeros: %+08.2f of 3.14 gives +0003.14.
      buf_ += num[0];
      WritePadding(flags_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// For strings the precision is a number of runes, and the cut falls between runes, so a multi-byte
// character is not split. The result is a view into s.
std::string_view Printer::Truncate(std::string_view s) const {
  if (!flags_.prec_present) return s;
  size_t i = 0;
  for (int n = 0; i < s.size(); ++n) {
    if (n >= flags_.prec) return s.substr(0, i);
    i += DecodeRune(s.substr(i)).size;
  }
  return s;
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  // The raw form in back quotes is used only where CanBackquote allows it; other text gets
  // ordinary quotes even with '#'.
  if (flags_.sharp && CanBackquote(s)) {
    std::string quoted = "`";
    quoted.append(s);
    quoted += '`';
    Pad(quoted);
    return;
  }
  Pad(flags_.plus ? QuoteToASCII(s) : Quote(s));
}

// Go's fmtSbx: hex of each byte, "% x" separating and "%#x" prefixing.
void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(s.size());
  // Here the precision counts input bytes, not runes or hex digits.
  if (flags_.prec_present && flags_.prec < length) length = flags_.prec;
  // The width is worked out in advance because the bytes go straight into the buffer and cannot be
  // padded afterwards. For three bytes, "% #x" needs 6 * 2 + 2 = 14 columns, as in 0xab 0xcd 0xef.
  int width = 2 * length;
  if (width > 0) {
    if (flags_.space) {
      if (flags_.sharp) width *= 2;
      width += length - 1;
    } else if (flags_.sharp) {
      width += 2;
    }
  } else {
    // With no bytes to show there is no 0x either, just the padding.
    if (flags_.wid_present) WritePadding(flags_.wid);
    return;
  }
  if (flags_.wid_present && flags_.wid > width && !flags_.minus) WritePadding(flags_.wid - width);
  if (flags_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    // With the space flag each byte is a number of its own and repeats the prefix; without it the
    // one prefix above covers the whole run.
    if (flags_.space && i > 0) {
      buf_ += ' ';
      if (flags_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (flags_.wid_present && flags_.wid > width && flags_.minus) WritePadding(flags_.wid - width);
}

void Printer::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (flags_.sharp_v) {
        FmtQ(s);
      } else {
        Pad(Truncate(s));
      }
      return;
    case 's': Pad(Truncate(s)); return;
    case 'x': FmtSbx(s, false); return;
    case 'X': FmtSbx(s, true); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(verb); return;
  }
}

// Returns false for a verb it does not handle, with nothing written, so the caller can still
// choose another way to print the bytes.
bool Printer::FmtBytes(std::string_view bytes, char32_t verb, std::string_view type_name, bool nil) {
  switch (verb) {
    case 'v':
    case 'd':
      if (flags_.sharp_v) {
        buf_ += type_name;
        if (nil) {
          buf_ += "(nil)";
          return true;
        }
        buf_ += '{';
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) buf_ += ", ";
          Fmt0x64(static_cast<unsigned char>(bytes[i]), true);
        }
        buf_ += '}';
      } else {
        buf_ += '[';
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) buf_ += ' ';
          // Width and flags apply to each number, not to the list: %3d of the bytes 1 and 20 gives
          // [  1  20].
          FmtIntegerBase(static_cast<unsigned char>(bytes[i]), 10, false, verb, false);
        }
        buf_ += ']';
      }
      return true;
    case 's': Pad(Truncate(bytes)); return true;
    case 'x': FmtSbx(bytes, false); return true;
    case 'X': FmtSbx(bytes, true); return true;
    case 'q': FmtQ(bytes); return true;
    default: return false;
  }
}

void Printer::FmtPointer(const void* ptr, char32_t verb, std::string_view type_name) {
  auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  switch (verb) {
    case 'v':
      if (flags_.sharp_v) {
        buf_ += '(';
        buf_ += type_name;
        buf_ += ")(";
        if (u == 0) {
          buf_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        buf_ += ')';
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !flags_.sharp);
      }
      return;
    // %p shows 0x by default, so here '#' takes the prefix away instead of adding it.
    case 'p': Fmt0x64(u, !flags_.sharp); return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': FmtInteger(u, false, verb); return;
    default: BadVerb(verb); return;
  }
}

namespace detail {

std::string ShortTypeName(const std::type_info& info) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  // The demangled text is copied before its buffer, which the caller of __cxa_demangle owns, is
  // freed. If demangling fails, the raw name is used and free gets a null pointer, which it
  // accepts.
  std::string full = status == 0 && demangled ? demangled : info.name();
  std::free(demangled);
  // Keep the innermost namespace and the name: "norvak::ipc::PingResponse" -> "ipc.PingResponse".
  std::string_view head(full);
  // Template arguments go first, as they can hold "::" of their own: std::vector<a::B> ends up as
  // std.vector.
  head = head.substr(0, head.find('<'));
  std::vector<std::string_view> parts;
  while (true) {
    size_t sep = head.find("::");
    std::string_view part = head.substr(0, sep);
    // An anonymous namespace is left out of the parts, so a::(anonymous namespace)::T is shown as
    // a.T.
    if (part != "(anonymous namespace)" && !part.empty()) parts.push_back(part);
    if (sep == std::string_view::npos) break;
    head.remove_prefix(sep + 2);
  }
  if (parts.empty()) return full;
  if (parts.size() == 1) return std::string(parts[0]);
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

namespace {

constexpr int kTooLarge = 1000000;

// Go's parsenum: a decimal number in s[start, end).
bool ParseNum(std::string_view s, size_t& i, size_t end, int& num) {
  num = 0;
  bool isnum = false;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before the multiplication, so num stays at 10000009 or below and cannot overflow.
    // Giving up moves i to end; for a width in the format this uses up the rest of the text, and
    // Run then reports NOVERB.
    if (num > kTooLarge) {
      i = end;
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return isnum;
}

// Holds the state of one formatting run. It is good for a single Run, which moves the buffer out,
// and it keeps views of the format and the arguments, which must outlive it. wrapped may be null
// when nobody wants the positions of %w.
class PrintfState {
 public:
  PrintfState(std::string_view format, std::span<const ArgRef> args, std::vector<int>* wrapped)
      : format_(format), args_(args), wrapped_(wrapped) {}

  std::string Run();

 private:
  // Go's argNumber: an explicit "[n]" index at i.
  bool ArgNumber(size_t& i, int& arg_num) {
    // Returns whether an index was read; a bad one is reported through good_arg_num_. In both
    // cases i moves on, past the closing bracket if there is one, so that Run can still find the
    // verb and name it: %[x]d gives %!d(BADINDEX).
    if (i >= format_.size() || format_[i] != '[') return false;
    reordered_ = true;
    std::string_view rest = format_.substr(i);
    if (rest.size() < 3) {
      ++i;
      good_arg_num_ = false;
      return false;
    }
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        size_t pos = 1;
        int width = 0;
        bool ok = ParseNum(rest, pos, k, width);
        if (!ok || pos != k) {
          i += k + 1;
          good_arg_num_ = false;
          return false;
        }
        // Indexes in the format count from 1, so %[1]d is args_[0]. One out of range still returns
        // true, since the brackets were well formed, but marks the number as bad.
        int index = width - 1;
        i += k + 1;
        if (index >= 0 && index < static_cast<int>(args_.size())) {
          arg_num = index;
          return true;
        }
        good_arg_num_ = false;
        return true;
      }
    }
    ++i;
    good_arg_num_ = false;
    return false;
  }

  // Go's intFromArg: a '*' width or precision.
  bool IntFromArg(int& arg_num, int& out) {
    out = 0;
    if (arg_num >= static_cast<int>(args_.size())) return false;
    const ArgRef& a = args_[static_cast<size_t>(arg_num)];
    // The argument counts as used even if it turns out not to be an integer, so the verb takes the
    // one after it.
    ++arg_num;
    return a.vt->to_int(a.ptr, &out);
  }

  void PrintArg(const ArgRef& arg, char32_t verb) {
    // Set before any branch, as each way to BadVerb below reads it.
    p_.current = arg;
    if (arg.vt->is_nil_interface(arg.ptr) && (verb == 'T' || verb == 'v')) {
      p_.Pad("<nil>");
      return;
    }
    // %T and %p need the type or the address rather than the value, so they are settled here and
    // do not reach the argument's own print.
    if (verb == 'T') {
      p_.FmtString(arg.vt->type_name(arg.ptr), 's');
      return;
    }
    if (verb == 'p') {
      const void* ptr = nullptr;
      if (arg.vt->as_pointer(arg.ptr, &ptr)) {
        p_.FmtPointer(ptr, 'p', arg.vt->type_name(arg.ptr));
      } else {
        p_.BadVerb(verb);
      }
      return;
    }
    if (verb == 'w') {
      // %w prints an error as %v (Errorf also records it as a cause); anything else is a bad verb.
      Error e;
      if (!arg.vt->as_error(arg.ptr, &e) || !e) {
        p_.BadVerb(verb);
        return;
      }
      verb = 'v';
    }
    arg.vt->print(p_, arg.ptr, verb, 0);
  }

  std::string_view format_;
  std::span<const ArgRef> args_;
  std::vector<int>* wrapped_;
  Printer p_;
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

std::string PrintfState::Run() {
  const size_t end = format_.size();
  int arg_num = 0;
  bool after_index = false;
  const int num_args = static_cast<int>(args_.size());
  // Both are references into p_, so what Run writes and what the Printer writes fall into one
  // buffer in order, and flags parsed here are what the Fmt methods see.
  std::string& buf = p_.buffer();
  FormatFlags& f = p_.flags();
  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format_[i] != '%') ++i;
    if (i > lasti) buf += format_.substr(lasti, i - lasti);
    if (i >= end) break;
    ++i;  // the '%'
    // Each verb starts with clean flags; the argument position, by contrast, carries over.
    f = FormatFlags{};
    for (; i < end; ++i) {
      char c = format_[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = true;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    after_index = ArgNumber(i, arg_num);
    if (i < end && format_[i] == '*') {
      ++i;
      f.wid_present = IntFromArg(arg_num, f.wid);
      if (!f.wid_present) buf += "%!(BADWIDTH)";
      // A negative width from an argument means left alignment: %*d with -5 acts like %-5d, and
      // zero padding is dropped.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      // The star has used up the index, so another may follow for the verb: %[2]*[1]d takes its
      // width from the second argument and its value from the first.
      after_index = false;
    } else {
      f.wid_present = ParseNum(format_, i, end, f.wid);
      if (after_index && f.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }
    if (i + 1 < end && format_[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      after_index = ArgNumber(i, arg_num);
      if (i < end && format_[i] == '*') {
        ++i;
        f.prec_present = IntFromArg(arg_num, f.prec);
        if (f.prec < 0) {
          f.prec = 0;
          f.prec_present = false;
        }
        if (!f.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        f.prec_present = ParseNum(format_, i, end, f.prec);
        // A point without digits means precision 0, so %.f of 2.7 gives 3.
        if (!f.prec_present) {
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }
    if (!after_index) after_index = ArgNumber(i, arg_num);
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    DecodedRune d = DecodeRune(format_.substr(i));
    char32_t verb = d.rune;
    i += d.size;
    if (verb == '%') {
      buf += '%';  // takes no operand and ignores width and precision
    } else if (!good_arg_num_) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      // The position is noted before PrintArg looks at the argument, so the list can also name one
      // that is not an error.
      if (verb == 'w' && wrapped_ != nullptr) wrapped_->push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        // For %v, '#' and '+' ask for another style of output, not for a prefix or a sign. Moving
        // them to flags of their own keeps the number methods from acting on them.
        f.sharp_v = f.sharp;
        f.sharp = false;
        f.plus_v = f.plus;
        f.plus = false;
      }
      PrintArg(args_[static_cast<size_t>(arg_num)], verb);
      ++arg_num;
    }
  }
  // Extra operands are reported unless indexes reordered them.
  if (!reordered_ && arg_num < num_args) {
    // The last verb's width and flags must not shape this report.
    f = FormatFlags{};
    buf += "%!(EXTRA ";
    for (int k = arg_num; k < num_args; ++k) {
      if (k > arg_num) buf += ", ";
      const ArgRef& a = args_[static_cast<size_t>(k)];
      if (a.vt->is_nil_interface(a.ptr)) {
        buf += "<nil>";
      } else {
        buf += a.vt->type_name(a.ptr);
        buf += '=';
        PrintArg(a, 'v');
      }
    }
    buf += ')';
  }
  return std::move(buf);
}

}  // namespace

std::string DoPrintf(std::string_view format, std::span<const ArgRef> args, std::vector<int>* wrapped) {
  return PrintfState(format, args, wrapped).Run();
}

// Prints each argument as 'v' with default flags. Without line, a space goes only between two
// operands that are both not strings: "a", 1, 2 gives "a1 2"; with line it gives "a 1 2" and a
// newline.
std::string DoPrint(std::span<const ArgRef> args, bool line) {
  Printer p;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const ArgRef& a = args[i];
    bool is_string = a.vt->is_string;
    // Sprint separates operands when neither side is a string; Sprintln always.
    if (i > 0 && (line || (!is_string && !prev_string))) p.WriteString(" ");
    p.current = a;
    if (a.vt->is_nil_interface(a.ptr)) {
      p.Pad("<nil>");
    } else {
      a.vt->print(p, a.ptr, 'v', 0);
    }
    prev_string = is_string;
  }
  if (line) p.WriteString("\n");
  return std::move(p.buffer());
}

}  // namespace detail
}  // namespace norvak::base
