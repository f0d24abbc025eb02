/*
 * Holds the parts of the encoder that need no template: number texts, strings, floats, dynamic
 * values, the nesting limit and member order. The header's Encode chooses a branch by type and
 * calls in here with the Writer, whose HTML-escaping flag also tells the mode. Output is appended
 * straight to the writer's string, so after an error the text written so far is still there and
 * must not be used. The depth count is kept per thread and shared with the header's own recursion.
 */
#include "registry/canonical/json/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "base/json_any.h"

namespace norvak::registry::canonical::json {

namespace {

// The JSON grammar's number (RFC 8259, section 6), whole text.
bool IsValidNumber(std::string_view s) {
  // One cursor passes over sign, integer, fraction and exponent, and the text is valid only if it
  // ends at the last byte. "01" stops after the zero, at 1 of 2, and is refused; "1.", "+1" and
  // empty text fail at a missing digit.
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') i++;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    i++;
  } else {
    while (digit(i)) i++;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  return i == s.size();
}

base::Error Unsupported(std::string str) { return base::Error(std::make_shared<UnsupportedValueError>(std::move(str))); }

// Go's %g with the shortest digits that read back at the width: the exponent form when the
// first digit's exponent is below -4 or at least 6.
std::string ShortestG(double v, int bits) {
  char buf[64];
  // A 32-bit value is narrowed back before printing, so 0.1f yields the single digit 1 and not the
  // long tail of its double value.
  std::to_chars_result res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // Scientific form has an exponent for every finite value, so the search succeeds as long as NaN
  // and infinity are kept out, which AppendFloat does before calling.
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  // Only the exponent decides, not the number of digits: 1234567 has exponent 6 and becomes
  // "1.234567e+06", while 100000 has exponent 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go between the point
  // and the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The count of digits before the decimal point. 12.5 has digits "125" and exponent 1, so the
  // point goes after two; 1200 has digits "12" and exponent 3, so two zeros are added.
  size_t point = static_cast<size_t>(exp) + 1;
  if (digits.size() <= point) {
    out += digits;
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  }
  return out;
}

// Counts the guards alive on this thread, so a type's own MarshalJSON that calls back into the
// encoder goes on with the same count.
thread_local int depth = 0;

}  // namespace

base::Result<double> Number::Float64() const {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars stops quietly at the first character it can't use, so the end pointer is compared
  // too: "1x" reads 1 and is still refused.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return base::Errorf("strconv.ParseFloat: parsing %q: %s", text,
                        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  return d;
}

// Takes plain decimal integers only: "1.0" and "1e3" are valid JSON numbers, but parsing stops
// after the 1 and they give a syntax error.
base::Result<int64_t> Number::Int64() const {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return base::Errorf("strconv.ParseInt: parsing %q: %s", text,
                        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  return n;
}

base::Result<std::string> Number::MarshalJSON() const {
  if (text.empty()) return std::string("0");
  // Checked on writing because the text may have been set directly or taken unchecked from a JSON
  // string.
  if (!IsValidNumber(text)) return base::Errorf("json: invalid number literal %q", text);
  return text;
}

base::Error Number::UnmarshalJSON(std::string_view data) {
  // A null leaves the present text as it was.
  if (data == "null") return {};
  if (!data.empty() && data.front() == '"') {
    std::string s;
    // Decoded into a temporary, so a failure leaves the old text in place.
    NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(data, s));
    text = std::move(s);  // a string's text is kept unchecked, as Go keeps it
    return {};
  }
  if (!IsValidNumber(data)) {
    // Judged by the first character, which relies on data being one complete JSON value: after
    // null, strings, numbers, objects and arrays, only true and false remain.
    const char* what = data.front() == '{' ? "object" : data.front() == '[' ? "array" : "bool";
    return base::Errorf("json: cannot unmarshal %s into Go value of type json.Number", what);
  }
  text.assign(data);
  return {};
}

namespace detail {

// The count goes up even when the limit is passed, so the destructor's decrement has its match on
// every path. Level 10000 is still accepted and 10001 is not.
DepthGuard::DepthGuard() : exceeded_(++depth > kMaxDepth) {}
DepthGuard::~DepthGuard() { --depth; }

base::Error DepthError() { return Unsupported("exceeded max depth"); }

base::Error UnsupportedType(std::string type_name) {
  return base::Error(std::make_shared<UnsupportedTypeError>(std::move(type_name)));
}

void AppendString(Writer& w, std::string_view s) {
  std::string& out = w.out();
  if (!Canonical(w)) {
    bj::AppendString(out, s, true);
    return;
  }
  // Only the quote and the backslash: every other byte, valid UTF-8 or not, is its own.
  out.push_back('"');
  // Marks the first byte not yet copied, so the runs between escapes are appended whole and the
  // last one after the loop.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '"' && s[i] != '\\') continue;
    out.append(s.substr(start, i - start));
    out.push_back('\\');
    out.push_back(s[i]);
    start = i + 1;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

base::Error AppendFloat(Writer& w, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return Unsupported(std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
  if (!Canonical(w)) {
    w.out() += ShortestG(v, bits);
    return {};
  }
  // Integral values only, and only those an int64 holds: 2^63 and beyond would overflow.
  if (v != std::floor(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return Unsupported(ShortestG(v, bits));
  // The cast is exact after the check above: 1e3 is written as 1000, and negative zero as 0.
  w.out() += std::to_string(static_cast<int64_t>(v));
  return {};
}

base::Error AppendAny(Writer& w, const Any& v) {
  std::string& out = w.out();
  switch (v.type()) {
    case Any::value_t::null:
    case Any::value_t::discarded:
      out += "null";
      return {};
    case Any::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Any::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    // Kept apart from the signed case so that values above the int64 maximum keep their value.
    case Any::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    // A dynamic value records no float width, so 64 bits are used. In canonical mode one
    // fractional number anywhere inside fails the whole value.
    case Any::value_t::number_float:
      return AppendFloat(w, v.get<double>(), 64);
    case Any::value_t::string:
      AppendString(w, v.get_ref<const std::string&>());
      return {};
    case Any::value_t::binary:
      return UnsupportedType("binary");
    case Any::value_t::array: {
      // Lives to the end of this block, so the recursive calls for the elements are counted one
      // level deeper.
      DepthGuard guard;
      if (guard.exceeded()) return DepthError();
      out.push_back('[');
      bool first = true;
      for (const Any& e : v) {
        if (!first) out.push_back(',');
        first = false;
        NORVAK_RETURN_IF_ERROR(AppendAny(w, e));
      }
      out.push_back(']');
      return {};
    }
    case Any::value_t::object: {
      DepthGuard guard;
      if (guard.exceeded()) return DepthError();
      // An object's keys are held sorted by their bytes.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(w, it.key());
        out.push_back(':');
        NORVAK_RETURN_IF_ERROR(AppendAny(w, it.value()));
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

base::Error AppendMarshaled(Writer& w, const base::Result<std::string>& json, const std::string& type_name) {
  if (!json.ok()) return bj::MarshalerError(type_name, json.error());
  // An own form is checked and compacted by the scanner, with "<>&" escaped in both modes.
  return bj::AppendMarshalerOutput(w.out(), *json, true, type_name);
}

// The result refers to one of the two arguments, so the slot must live as long as the result is
// used. RecordOf passes statics and fills the slot once per type, inside a static's initializer.
const bj::RecordInfo& Ordered(const bj::RecordInfo& regular, bj::RecordInfo& canonical_slot, bool canonical) {
  if (!canonical) return regular;
  canonical_slot = regular;
  // Orders by the bytes of the names, as EncodeMap does with its keys, so a record and a map with
  // the same names list them alike.
  std::stable_sort(canonical_slot.fields.begin(), canonical_slot.fields.end(),
                   [](const bj::FieldInfo& a, const bj::FieldInfo& b) { return a.name < b.name; });
  return canonical_slot;
}

}  // namespace detail

}  // namespace norvak::registry::canonical::json
