/*
 * Reads and writes JSON with the behaviour and error texts of Go's encoding/json. Text passes take
 * their cues from one scanner that classifies a byte at a time; compaction, indentation and the
 * stream decoder share it. For records, a tag is first applied to each candidate field, then the
 * dominant fields are picked and indexed, and lookups by member name go through those hash tables.
 * Dynamic trees are written and rebuilt with explicit stacks, and canonical form is a parse
 * followed by such a write. The stream decoder grows one buffer and hands out views into it, so a
 * view lasts only until the decoder is used again. At the end, trees are printed in Go's %v shape.
 */
#include "base/json_any.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>

#include "base/json_scan.h"

namespace norvak::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's appendCompact: drops insignificant space, optionally escaping <>& and U+2028/2029.
Error AppendCompact(std::string& dst, std::string_view src, bool escape) {
  using detail::Scanner;
  // Kept so that a failure can cut dst back to what the caller had, leaving no half-written value
  // behind.
  size_t orig = dst.size();
  Scanner scan;
  // Bytes from start up to i are accepted but not yet copied. They are flushed as one run when
  // something has to be dropped or rewritten, so untouched stretches cost a single append.
  size_t start = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  for (size_t i = 0; i < src.size(); i++) {
    unsigned char c = s[i];
    if (escape && (c == '<' || c == '>' || c == '&')) {
      dst.append(src.substr(start, i - start));
      dst.append("\\u00");
      dst.push_back(kHex[c >> 4]);
      dst.push_back(kHex[c & 0xf]);
      start = i + 1;
    }
    // U+2028 and U+2029 are e2 80 a8 and e2 80 a9, so masking the lowest bit matches both and the
    // last nibble gives the final digit, 8 or 9. Setting start to i + 3 leaves the two trailing
    // bytes out of the copy, though the loop still steps the scanner over them.
    if (escape && c == 0xe2 && i + 2 < src.size() && s[i + 1] == 0x80 && (s[i + 2] & ~1) == 0xa8) {
      dst.append(src.substr(start, i - start));
      dst.append("\\u202");
      dst.push_back(kHex[s[i + 2] & 0xf]);
      start = i + 3;
    }
    Scanner::Op v = scan.Step(c);
    if (v >= Scanner::kSkipSpace) {
      if (v == Scanner::kError) break;
      // start may already lie beyond i after an escape or a dropped byte; then there is no run to
      // flush.
      if (start < i) dst.append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  // Reached after the early break as well as after the last byte, so a bad byte and a text that
  // stops too soon share one rollback.
  if (scan.Eof() == Scanner::kError) {
    dst.resize(orig);
    return scan.err();
  }
  if (start < src.size()) dst.append(src.substr(start));
  return {};
}

// Go's isValidTag: letters, digits and most punctuation; not quotes or backslashes.
bool IsValidTagName(std::string_view s) {
  if (s.empty()) return false;
  // The comma is absent because it separates the name from the options in a tag. Bytes from 0x80
  // up are accepted below without being decoded.
  static constexpr std::string_view kAllowed = "!#$%&()*+-./:;<=>?@[]^_{|}~ ";
  for (unsigned char c : s) {
    if (c >= 0x80 || std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Writer::String(std::string_view s) { detail::AppendString(out_, s, escape_html_); }

Error Compact(std::string& dst, std::string_view src) { return AppendCompact(dst, src, false); }

// Go's appendIndent. The text is checked whole first: a failure deep inside it (nesting past
// the limit, a bad byte near its end) then costs one read of it, not the indentation written
// for every level before the failure. Each line break is one copy from a line grown to the
// deepest level seen, so the work is that of the output.
Error Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent) {
  using detail::Scanner;
  NORVAK_RETURN_IF_ERROR(detail::CheckValid(src));
  std::string line = "\n" + std::string(prefix);
  // The line only grows, and each break copies the part its depth needs. With an empty prefix, a
  // two-space indent and depth 3, that is 1 + 0 + 6 = 7 bytes. An empty indent never enters the
  // loop, because the line already has the wanted length.
  auto newline = [&](size_t depth) {
    while (line.size() < 1 + prefix.size() + depth * indent.size()) line.append(indent);
    dst.append(line, 0, 1 + prefix.size() + depth * indent.size());
  };
  Scanner scan;
  // Set after an opening bracket until the next token shows whether the container is empty. With a
  // two-space indent, {"a":[]} becomes a brace, a line holding "a": [], and a closing brace on its
  // own line.
  bool need_indent = false;
  size_t depth = 0;
  for (char ch : src) {
    auto c = static_cast<unsigned char>(ch);
    Scanner::Op v = scan.Step(c);
    if (v == Scanner::kSkipSpace) continue;
    if (need_indent && v != Scanner::kEndObject && v != Scanner::kEndArray) {
      need_indent = false;
      depth++;
      newline(depth);
    }
    // Bytes inside a string or literal are copied as they are, so a comma or brace within a string
    // never causes a line break.
    if (v == Scanner::kContinue) {
      dst.push_back(ch);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // Delayed so that empty objects and arrays stay {} and [].
        need_indent = true;
        dst.push_back(ch);
        break;
      case ',':
        dst.push_back(ch);
        newline(depth);
        break;
      case ':':
        dst.append(": ");
        break;
      case '}':
      case ']':
        // Still set means nothing came between the brackets, so depth was never raised and must
        // not be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          depth--;
          newline(depth);
        }
        dst.push_back(ch);
        break;
      default:
        dst.push_back(ch);
    }
  }
  return {};
}

namespace detail {

// Go's floatEncoder: 'f' form within [1e-6, 1e21), else 'e' form with a one-digit negative
// exponent written without its leading zero.
Error AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    return Error::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  }
  double abs = std::fabs(v);
  bool exp = false;
  if (abs != 0) {
    if (bits == 64) {
      exp = abs < 1e-6 || abs >= 1e21;
    } else {
      // The bounds are compared in float precision for 32-bit values, so the choice of form
      // matches the digits that are printed from the same float.
      auto a = static_cast<float>(abs);
      exp = a < 1e-6f || a >= 1e21f;
    }
  }
  // Shortest round-trip digits in scientific form; the plain form is laid out from them because
  // std::to_chars' own plain form prints large values exactly instead of shortest digits.
  char buf[64];
  std::to_chars_result res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (exp) {
    out.append(sci);
    // Go writes e-7, not e-07.
    size_t n = out.size();
    // The shortest scientific text has five characters, as in 1e-07, so n - 4 stays inside what
    // was just appended. There the zero at n - 2 is erased, giving 1e-7; in 1e-10 that place holds
    // a 1 and nothing changes.
    if (out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return {};
  }
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int point = 0;  // digits before the decimal point
  // std::from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is
  // left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), point);
  // The exponent counts from after the first digit, hence the one added. 1.25e+02 has digits 125
  // and point 3, giving 125. 1.5e-03 has digits 15 and point -2, giving 0.0015.
  point += 1;
  int nd = static_cast<int>(digits.size());
  if (point > 0) {
    out.append(digits, 0, std::min(point, nd));
    // Large values run out of digits before the decimal point: 1e+20 has one digit and point 21,
    // so twenty zeros follow.
    for (int i = nd; i < point; i++) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (nd > point) {
    out.push_back('.');
    // A negative point makes i start below zero, and each such step writes one zero between the
    // decimal point and the first digit.
    for (int i = point; i < nd; i++) out.push_back(i < 0 ? '0' : digits[i]);
  }
  return {};
}

bool AnyIsNull(const Any& v) { return v.is_null(); }

// Iterative: a tree decoded from a peer may be nested 10000 deep, too deep for a task's stack.
Error AppendAny(std::string& out, const Any& root, bool escape_html) {
  // One open container. Arrays advance index and objects advance it; both name the child being
  // written now. The pointers stay good because the tree is const and outlives the call.
  struct Frame {
    const Any* node;
    size_t index;
    Any::object_t::const_iterator it;
  };
  std::vector<Frame> stack;
  const Any* v = &root;
  for (;;) {
    switch (v->type()) {
      case Any::value_t::null:
        out.append("null");
        break;
      case Any::value_t::boolean:
        out.append(v->get<bool>() ? "true" : "false");
        break;
      case Any::value_t::number_integer:
        out.append(std::to_string(v->get<int64_t>()));
        break;
      // Kept apart from the signed case so that values above the int64 range print correctly.
      case Any::value_t::number_unsigned:
        out.append(std::to_string(v->get<uint64_t>()));
        break;
      case Any::value_t::number_float:
        // NaN and infinity fail here, and the text written so far stays in out; a caller that
        // needs all or nothing must discard it.
        NORVAK_RETURN_IF_ERROR(AppendFloat(out, v->get<double>(), 64));
        break;
      case Any::value_t::string:
        AppendString(out, v->get_ref<const std::string&>(), escape_html);
        break;
      case Any::value_t::binary: {
        const auto& b = v->get_binary();
        out.push_back('"');
        AppendBase64(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        out.push_back('"');
        break;
      }
      case Any::value_t::array: {
        const auto& arr = v->get_ref<const Any::array_t&>();
        out.push_back('[');
        if (arr.empty()) {
          out.push_back(']');
          break;
        }
        stack.push_back({v, 0, {}});
        v = &arr[0];
        // Goes straight to the first child and skips the sibling loop below. The break for an
        // empty array instead falls into that loop, since an empty container is already a complete
        // value.
        continue;
      }
      case Any::value_t::object: {
        // nlohmann's object is a std::map: keys already in Go's byte order.
        const auto& obj = v->get_ref<const Any::object_t&>();
        out.push_back('{');
        if (obj.empty()) {
          out.push_back('}');
          break;
        }
        auto it = obj.begin();
        AppendString(out, it->first, escape_html);
        out.push_back(':');
        stack.push_back({v, 0, it});
        v = &it->second;
        continue;
      }
      case Any::value_t::discarded:
        return Error::New("json: unsupported value: discarded");
    }
    // A value is complete: move on to its next sibling, closing finished containers.
    for (;;) {
      // The value just finished was the root.
      if (stack.empty()) return {};
      Frame& f = stack.back();
      if (f.node->is_array()) {
        const auto& arr = f.node->get_ref<const Any::array_t&>();
        if (++f.index < arr.size()) {
          out.push_back(',');
          v = &arr[f.index];
          break;
        }
        out.push_back(']');
      } else {
        if (++f.it != f.node->get_ref<const Any::object_t&>().end()) {
          out.push_back(',');
          AppendString(out, f.it->first, escape_html);
          out.push_back(':');
          v = &f.it->second;
          break;
        }
        out.push_back('}');
      }
      // Closing a container completes a value in its parent, so the loop goes round again to look
      // for the parent's next child.
      stack.pop_back();
    }
  }
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes fill 24 bits, which split into four groups of six. "Man" is 0x4d616e and gives
    // TWFu.
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  // One byte left over needs two characters and two pads, so "M" becomes TQ==. Two bytes need
  // three characters and one pad.
  if (n - i == 1) {
    uint32_t v = s[i] << 16;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
}

// Go's base64.StdEncoding.Decode (strict padding; CR and LF ignored), with its error text.
Error DecodeBase64(std::string_view s, std::vector<uint8_t>& out) {
  auto corrupt = [](size_t at) {
    return Error::New("illegal base64 data at input byte " + std::to_string(at));
  };
  // Decoding goes into a local vector, so out keeps its old content when the text is rejected.
  std::vector<uint8_t> result;
  result.reserve(s.size() / 4 * 3);
  size_t si = 0;
  while (si < s.size()) {
    uint32_t quantum = 0;
    // Counts the base64 characters in the current group. Line breaks do not add to it, so they may
    // fall in the middle of a group.
    int j = 0;
    size_t pad_at = 0;
    bool padded = false;
    while (j < 4) {
      if (si == s.size()) {
        // Input may end only between groups. When it ends inside one, the error points j bytes
        // back: "abc" reports byte 0.
        if (j == 0) break;
        return corrupt(si - static_cast<size_t>(j));
      }
      char c = s[si++];
      if (c == '\r' || c == '\n') continue;
      if (c == '=') {
        pad_at = si - 1;
        // A single character carries six bits, less than a byte, so padding cannot come before the
        // third place of a group.
        if (j < 2) return corrupt(pad_at);
        // After two characters a second '=' is required, possibly on the next line; after three,
        // this one is enough.
        if (j == 2) {
          while (si < s.size() && (s[si] == '\r' || s[si] == '\n')) si++;
          if (si == s.size()) return corrupt(s.size());
          if (s[si] != '=') return corrupt(si);
          si++;
        }
        while (si < s.size() && (s[si] == '\r' || s[si] == '\n')) si++;
        // Only line breaks may follow the padding, so padded groups cannot be joined one after
        // another.
        if (si < s.size()) return corrupt(si);
        padded = true;
        break;
      }
      const char* pos = std::strchr(kBase64, c);
      // std::strchr finds the terminator when asked for a zero byte, so zero has to be refused
      // separately.
      if (c == 0 || pos == nullptr) return corrupt(si - 1);
      quantum = (quantum << 6) | static_cast<uint32_t>(pos - kBase64);
      j++;
    }
    if (j == 0) break;
    // Moves a short group to the top of the 24 bits, so the same shifts serve each length. TQ==
    // has j = 2: 19 * 64 + 16 = 1232, shifted by 12 gives 0x4d0000, whose top byte is "M". A group
    // yields j - 1 bytes.
    quantum <<= 6 * (4 - j);
    result.push_back(static_cast<uint8_t>(quantum >> 16));
    if (j > 2) result.push_back(static_cast<uint8_t>(quantum >> 8));
    if (j > 3) result.push_back(static_cast<uint8_t>(quantum));
    if (padded) break;
  }
  out = std::move(result);
  return {};
}

Error MarshalerError(std::string_view type_name, const Error& err) {
  // The cause stays reachable, as Go's *MarshalerError unwraps to it.
  std::string context = "json: error calling MarshalJSON for type ";
  context += type_name;
  return Wrap(err, context);
}

// Whether json is one string that compacts to itself: quoted, with no escape, control byte or
// (when escaping) byte that the compaction would rewrite. Identifiers and dates marshal so,
// once per record of a long list, and the scanner's step per byte cost more than their encoding.
bool IsPlainString(std::string_view json, bool escape_html) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
  for (unsigned char c : json.substr(1, json.size() - 2)) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
    // U+2028 and U+2029 start with a byte above 0x7f. Any such byte sends the text to the full
    // pass, even when nothing in it needs rewriting.
    if (escape_html && (c == '<' || c == '>' || c == '&' || c >= 0x80)) return false;
  }
  return true;
}

Error AppendMarshalerText(std::string& out, std::string_view json, bool escape_html) {
  if (IsPlainString(json, escape_html)) {
    out.append(json);
    return {};
  }
  return AppendCompact(out, json, escape_html);
}

Error AppendMarshalerOutput(std::string& out, std::string_view json, bool escape_html, std::string_view type_name) {
  if (Error err = AppendMarshalerText(out, json, escape_html)) return MarshalerError(type_name, err);
  return {};
}

// Without text the message says "unquoted value"; otherwise the text is shown as a quoted JSON
// string, for example "abc" into int.
Error InvalidStringTag(std::optional<std::string_view> text, const std::string& type) {
  std::string what = "unquoted value";
  if (text) {
    what.clear();
    AppendString(what, *text, false);
  }
  return Error::New("json: invalid use of ,string struct tag, trying to unmarshal " + what + " into " + type);
}

std::string ShortTypeName(const char* mangled) {
  int status = 0;
  // The result comes from malloc and is freed below, which is harmless for null. If demangling
  // fails, the mangled name is used instead.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string full = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  static constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (size_t at; (at = full.find(kAnonymous)) != std::string::npos;) full.erase(at, kAnonymous.size());
  // Go names a type by its package's last element; our namespaces add nothing useful to errors.
  std::string out;
  // Where the current identifier begins in out. On "::" the output is cut back to it, which drops
  // the qualifier: a::Box<b::c::Foo> becomes Box<Foo>, because '<' moved the mark past "Box<".
  size_t token = 0;
  for (size_t i = 0; i < full.size(); i++) {
    char c = full[i];
    if (c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      out.resize(token);
      i++;
      continue;
    }
    out.push_back(c);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') token = out.size();
  }
  return out;
}

bool ApplyJSONTag(FieldCandidate& c, std::string_view field_name, std::optional<std::string_view> tag,
                  bool quotable) {
  std::string_view name, opts;
  if (tag) {
    // Only the bare tag "-" drops the field. The tag "-," goes on and names the field "-".
    if (*tag == "-") return false;
    size_t comma = tag->find(',');
    name = tag->substr(0, comma);
    if (comma != std::string_view::npos) opts = tag->substr(comma + 1);
  }
  // An empty or unacceptable name falls back to the field's own and leaves the field untagged,
  // which weakens it in BuildRecordInfo. The options still apply, as in ",omitempty".
  if (!IsValidTagName(name)) name = {};
  c.tagged = !name.empty();
  c.info.name = std::string(name.empty() ? field_name : name);
  while (!opts.empty()) {
    size_t comma = opts.find(',');
    std::string_view opt = opts.substr(0, comma);
    opts = comma == std::string_view::npos ? std::string_view() : opts.substr(comma + 1);
    if (opt == "omitempty") c.info.omitempty = true;
    if (opt == "string" && quotable) c.info.quoted = true;
  }
  // Folding and both keys depend on the final name, so they come last. The keys are appended to,
  // so a candidate must arrive with them empty and pass through here once.
  c.info.folded = FoldName(c.info.name);
  AppendString(c.info.key_html, c.info.name, true);
  c.info.key_html.push_back(':');
  AppendString(c.info.key_plain, c.info.name, false);
  c.info.key_plain.push_back(':');
  return true;
}

// Go's typeFields dominance: per name, the shallowest field wins; at equal depth a tagged one
// wins; two equally good fields hide each other.
RecordInfo BuildRecordInfo(std::string name, std::vector<FieldCandidate> candidates) {
  // Sorting groups equal names and puts each group's strongest candidate first: the shortest index
  // path, then tagged before untagged.
  std::sort(candidates.begin(), candidates.end(), [](const FieldCandidate& a, const FieldCandidate& b) {
    if (a.info.name != b.info.name) return a.info.name < b.info.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return a.index < b.index;
  });
  std::vector<FieldCandidate> kept;
  for (size_t i = 0; i < candidates.size();) {
    size_t j = i + 1;
    while (j < candidates.size() && candidates[j].info.name == candidates[i].info.name) j++;
    // Only the first two of a group matter: if they tie in depth and tagging, the whole group is
    // dropped, including deeper fields of that name.
    bool conflict = j - i > 1 && candidates[i].index.size() == candidates[i + 1].index.size() &&
                    candidates[i].tagged == candidates[i + 1].tagged;
    if (!conflict) kept.push_back(std::move(candidates[i]));
    i = j;
  }
  // Returns to index order, which places an embedded field's members, such as {1, 0}, between {0}
  // and {2}.
  std::sort(kept.begin(), kept.end(), [](const FieldCandidate& a, const FieldCandidate& b) { return a.index < b.index; });
  RecordInfo info;
  info.name = std::move(name);
  for (auto& c : kept) info.fields.push_back(std::move(c.info));
  // Must come after the fields are in their final order, since the tables hold positions in that
  // vector.
  info.Index();
  return info;
}

namespace {

// Member names are short: a multiply-mix of their first and last eight bytes and their length.
uint64_t NameHash(std::string_view s) {
  uint64_t a = 0, b = 0;
  if (s.size() >= 8) {
    // From 8 to 15 bytes the two reads overlap, and up to 16 bytes the whole name counts. Longer
    // names that differ only in the middle can collide, which Probe settles by comparing the
    // names.
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + s.size() - 8, 8);
  } else {
    std::memcpy(&a, s.data(), s.size());
  }
  uint64_t h = (a ^ (s.size() * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
  h = (h ^ (h >> 32) ^ b) * 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 29);
}

template <typename NameOf>
const FieldInfo* Probe(const std::vector<uint16_t>& table, const std::vector<FieldInfo>& fields,
                       std::string_view key, NameOf name_of) {
  if (table.empty()) return nullptr;
  // Works as a modulo because Index makes the table size a power of two.
  size_t mask = table.size() - 1;
  // The walk ends because Index leaves at least half of the slots empty, and an empty slot means
  // the key is absent.
  for (size_t i = NameHash(key) & mask;; i = (i + 1) & mask) {
    uint16_t slot = table[i];
    if (slot == 0) return nullptr;
    // Slots hold the position plus one, so that zero can mean empty.
    const FieldInfo& f = fields[slot - 1];
    const std::string& name = name_of(f);
    if (name.size() == key.size() && SameBytes(name.data(), key.data(), key.size())) return &f;
  }
}

}  // namespace

void RecordInfo::Index() {
  // The size doubles until it is at least twice the field count: 3 fields get 8 slots, 5 get 16.
  size_t size = 4;
  while (size < fields.size() * 2) size *= 2;
  by_name.assign(size, 0);
  by_folded.assign(size, 0);
  for (size_t i = 0; i < fields.size(); i++) {
    // Names are unique after BuildRecordInfo; under folding the first field keeps the name, as
    // Go's field cache does.
    size_t mask = size - 1;
    size_t j = NameHash(fields[i].name) & mask;
    while (by_name[j] != 0) j = (j + 1) & mask;
    // Slots are 16 bits wide, so a record can have at most 65535 fields.
    by_name[j] = static_cast<uint16_t>(i + 1);
    // The table is searched while it is still being filled, so a hit can only be an earlier field.
    if (Probe(by_folded, fields, fields[i].folded, [](const FieldInfo& f) -> const std::string& { return f.folded; }))
      continue;
    j = NameHash(fields[i].folded) & mask;
    while (by_folded[j] != 0) j = (j + 1) & mask;
    by_folded[j] = static_cast<uint16_t>(i + 1);
  }
}

// The exact name goes first: with fields "id" and "ID", the key "ID" finds its own field, while
// "Id" gets whichever comes first. The pointer leads into fields and dies when that vector
// changes.
const FieldInfo* RecordInfo::Find(std::string_view key) const {
  if (const FieldInfo* f = Probe(by_name, fields, key, [](const FieldInfo& f) -> const std::string& { return f.name; }))
    return f;
  // Unknown members reach here too: short ASCII names fold without an allocation.
  char buf[64];
  std::string long_name;
  std::string_view folded;
  if (key.size() <= sizeof buf &&
      std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Must fold exactly as FoldName does for ASCII, or a lookup would miss names that Index
    // stored.
    for (size_t i = 0; i < key.size(); i++) buf[i] = key[i] >= 'a' && key[i] <= 'z' ? static_cast<char>(key[i] - 32) : key[i];
    folded = std::string_view(buf, key.size());
  } else {
    long_name = FoldName(key);
    folded = long_name;
  }
  return Probe(by_folded, fields, folded, [](const FieldInfo& f) -> const std::string& { return f.folded; });
}

// Go folds each rune to upper(lower(r)). Besides ASCII only four runes fold into ASCII (Kelvin
// sign, long s, dotted and dotless I); other runes are compared as they are.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      i++;
      continue;
    }
    uint32_t r;
    size_t size = DecodeRune(s + i, name.size() - i, r);
    // A Kelvin sign followed by "ey" therefore folds to KEY and matches a field called "key".
    if (r == 0x212a) out.push_back('K');
    else if (r == 0x017f) out.push_back('S');
    else if (r == 0x0130 || r == 0x0131) out.push_back('I');
    else out.append(name.substr(i, size));
    i += size;
  }
  return out;
}

// ---- reading parsed input ----

std::string_view Reader::Kind() const {
  switch (Type()) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
  }
  return "number";
}

void Reader::Mismatch(std::string_view what, const std::string& type) {
  // Only the first mismatch is kept; decoding carries on after it, and later ones are ignored.
  if (type_error) return;
  std::string msg = "json: cannot unmarshal " + std::string(what) + " into Go ";
  if (ctx_struct != nullptr || ctx_path != nullptr) {
    msg += "struct field ";
    if (ctx_struct) msg += *ctx_struct;
    msg += ".";
    std::vector<const std::string*> names;
    // The path is linked from the innermost field outwards, so the names are collected first and
    // then written backwards. A field b inside a gives "struct field T.a.b" for a struct T.
    for (const FieldPath* f = ctx_path; f != nullptr; f = f->outer) names.push_back(f->name);
    for (size_t i = names.size(); i-- > 0;) {
      msg += *names[i];
      if (i) msg += ".";
    }
  } else {
    msg += "value";
  }
  msg += " of type " + type;
  type_error = Error::New(std::move(msg));
}

void Reader::MismatchSkip(const std::string& type) {
  // The kind is taken before Skip moves the reader past the value.
  Mismatch(Kind(), type);
  Skip();
}

void Reader::NumberMismatchSkip(const std::string& type) {
  // Checking first avoids building a message that Mismatch would throw away. The value is skipped
  // either way, so the reader stays in step.
  if (!type_error) Mismatch("number " + std::string(Token()), type);
  Skip();
}

bool ParseInt64(std::string_view s, int64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "1.5" stops at the point and fails. out may already hold 1 by
  // then, so it means nothing when the result is false.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool ParseUint64(std::string_view s, uint64_t& out) {
  // For an unsigned type std::from_chars takes no minus sign, so "-1" fails.
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Go's strconv.ParseFloat on a JSON number: overflow fails, underflow quietly gives zero.
bool ParseFloat(std::string_view s, int bits, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  std::from_chars_result res;
  if (bits == 32) {
    float f = 0;
    res = std::from_chars(b, e, f);
    out = f;
  } else {
    res = std::from_chars(b, e, out);
  }
  // std::from_chars reports overflow and underflow alike, so strtod or strtof tells them apart:
  // 1e400 turns infinite and fails, 1e-400 gives zero and passes. The copy supplies the
  // terminating zero that they need.
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(s);
    double d = bits == 32 ? std::strtof(copy.c_str(), nullptr) : std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return false;
    out = d;
    return true;
  }
  return res.ec == std::errc() && res.ptr == e;
}

// Iterative for the same reason as AppendAny.
Error DecodeAny(Reader& r, Any& out) {
  // An open container and, for an object, the key waiting for its value. Only the innermost
  // container gains children, so an array never grows while one of its elements is still open, and
  // the stored node pointers stay valid.
  struct Frame {
    Any* node;
    std::string key;
  };
  std::vector<Frame> stack;
  Any root;
  // Stores a finished or freshly opened value where it belongs.
  auto place = [&](Any&& v) -> Any* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    Any& slot = (*f.node)[f.key];  // a repeated key: the last one wins
    slot = std::move(v);
    return &slot;
  };
  for (;;) {
    switch (r.Type()) {
      case '{':
        r.t++;
        stack.push_back({place(Any::object()), {}});
        break;
      case '[':
        r.t++;
        stack.push_back({place(Any::array()), {}});
        break;
      case '"':
        // String moves the reader on by itself; the literals around it step r.t by hand.
        place(Any(std::string(r.String())));
        break;
      case 't':
      case 'f':
        place(Any(r.Type() == 't'));
        r.t++;
        break;
      case 'n':
        r.t++;
        place(Any());
        break;
      default: {
        double d;
        if (r.FloatHere(64, d)) {
          r.t += 2;
          place(Any(d));
        } else {
          // The failure is recorded in the reader and null takes the number's place. The function
          // still returns no error, so callers must also look at type_error.
          r.NumberMismatchSkip("float64");
          place(Any());
        }
      }
    }
    // Find the next value: close finished containers, read an object key.
    for (;;) {
      if (stack.empty()) {
        out = std::move(root);
        return {};
      }
      char c = r.Type();
      if (c == '}' || c == ']') {
        r.t++;
        stack.pop_back();
        continue;
      }
      Frame& f = stack.back();
      // The key is stored before the value is read, because place looks it up once that value
      // begins.
      if (f.node->is_object()) f.key.assign(r.String());
      break;
    }
  }
}

Result<std::string> Canonicalize(std::string_view compact) {
  // The last argument turns parse exceptions off; bad text gives a discarded value instead.
  // Writing the tree back sorts the keys and normalizes numbers: {"b":1.0,"a":2} becomes
  // {"a":2,"b":1}.
  Any tree = Any::parse(compact, nullptr, false);
  if (tree.is_discarded()) return Error::New("json: canonical form: unreadable intermediate text");
  std::string out;
  NORVAK_RETURN_IF_ERROR(AppendAny(out, tree, false));
  return out;
}

}  // namespace detail

// ---- Decoder ----

Decoder::Decoder(Source source) : source_(std::move(source)) {}

// The stream is captured by reference and must outlive the decoder.
Decoder::Decoder(std::istream& in)
    : source_([&in](char* buf, size_t cap) -> Result<size_t> {
        // One blocking byte, then whatever is already buffered: a line-delimited stream
        // must not wait for a full buffer.
        if (cap == 0 || !in.get(buf[0])) {
          // A failed get is an error only if the stream itself broke; otherwise zero bytes tell
          // Fill that the input has ended.
          if (in.bad()) return Error::New("read error");
          return size_t{0};
        }
        return 1 + static_cast<size_t>(in.readsome(buf + 1, static_cast<std::streamsize>(cap - 1)));
      }) {}

Error Decoder::Fill() {
  // Read into a fixed chunk and append: resizing buf_ for every read would clear memory in
  // proportion to the buffer, not to what arrived.
  char chunk[16384];
  Result<size_t> n = source_(chunk, sizeof chunk);
  if (!n.ok()) return n.error();
  if (*n == 0) eof_ = true;
  // The bound keeps a source that reports more than its capacity from causing a read past chunk.
  buf_.append(chunk, std::min(*n, sizeof chunk));
  return {};
}

Result<std::string_view> Decoder::ReadValue() {
  // Errors stick: after a failure or the end of input, each later call gives the same answer.
  if (err_) return err_;
  // The previous value is dropped only now, because the view returned for it pointed into buf_.
  offset_ += static_cast<int64_t>(scanp_);
  buf_.erase(0, scanp_);
  scanp_ = 0;
  detail::Scanner scan(offset_);
  using Op = detail::Scanner;
  // Kept across Fill, so scanning resumes at the first new byte and the scanner's state still
  // fits.
  size_t i = 0;
  for (;;) {
    for (i = scan.SkipPlainString(buf_, i); i < buf_.size(); i = scan.SkipPlainString(buf_, i + 1)) {
      Op::Op v = scan.Step(static_cast<unsigned char>(buf_[i]));
      if (v == Op::kEnd) {
        // This byte showed that the value was over but is not part of it, so it stays for the next
        // call. In "12 34" the space ends 12.
        scanp_ = i;
        return std::string_view(buf_.data(), i);
      }
      // A closing bracket ends a top-level value now; waiting for the next byte could block.
      if ((v == Op::kEndObject || v == Op::kEndArray) && scan.EndsHere()) {
        scanp_ = i + 1;
        return std::string_view(buf_.data(), i + 1);
      }
      if (v == Op::kError) {
        err_ = scan.err();
        return err_;
      }
    }
    if (eof_) {
      // A top-level number has no closing byte, so one at the very end of the stream is complete
      // only here.
      if (scan.EndsHere()) {
        scanp_ = buf_.size();
        return std::string_view(buf_);
      }
      bool non_space = std::any_of(buf_.begin(), buf_.end(), [](char c) { return !IsSpace(c); });
      // Leftover space is a normal end of input; anything else is a value that was cut short.
      err_ = non_space ? ErrUnexpectedEOF : ErrEOF;
      return err_;
    }
    if (Error err = Fill()) {
      err_ = err;
      return err_;
    }
  }
}

// Looks past space without consuming it. It may call Fill, which can move buf_, so a view from
// ReadValue must not be used afterwards. A read error is kept for the next ReadValue to return.
bool Decoder::More() {
  for (;;) {
    for (size_t i = scanp_; i < buf_.size(); i++) {
      if (!IsSpace(buf_[i])) return buf_[i] != ']' && buf_[i] != '}';
    }
    if (eof_ || err_) return false;
    if (Error err = Fill()) {
      err_ = err;
      return false;
    }
  }
}

std::string_view Decoder::Buffered() const { return std::string_view(buf_).substr(scanp_); }

}  // namespace norvak::base::json

namespace norvak::base {

namespace {

void FormatAny(Printer& p, const json::Any& v, char32_t verb, int depth) {
  switch (v.type()) {
    case json::Any::value_t::null:
      p.NilValue(verb, depth);
      return;
    case json::Any::value_t::boolean:
      p.FmtBool(v.get<bool>(), verb);
      return;
    case json::Any::value_t::number_integer:
      // The cast keeps the bit pattern and the true flag marks it as signed, so -1 still prints as
      // -1.
      p.FmtInteger(static_cast<uint64_t>(v.get<int64_t>()), true, verb);
      return;
    case json::Any::value_t::number_unsigned:
      p.FmtInteger(v.get<uint64_t>(), false, verb);
      return;
    case json::Any::value_t::number_float:
      p.FmtFloat(v.get<double>(), 64, verb);
      return;
    case json::Any::value_t::string:
      p.FmtString(v.get_ref<const std::string&>(), verb);
      return;
    case json::Any::value_t::array: {
      p.WriteString("[");
      bool first = true;
      for (const auto& e : v) {
        if (!first) p.WriteString(" ");
        first = false;
        FormatAny(p, e, verb, depth + 1);
      }
      p.WriteString("]");
      return;
    }
    case json::Any::value_t::object: {
      // Go's map shape: {"a":1,"b":[2,3]} prints as map[a:1 b:[2 3]] with a plain verb.
      p.WriteString("map[");
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) p.WriteString(" ");
        first = false;
        p.WriteString(k);
        p.WriteString(":");
        FormatAny(p, e, verb, depth + 1);
      }
      p.WriteString("]");
      return;
    }
    // Binary and discarded values are left, and they print as the library's own dump.
    default:
      p.WriteString(v.dump());
  }
}

}  // namespace

void Formatter<json::Any>::Format(Printer& p, const json::Any& v, char32_t verb) {
  // The sharp form prints JSON text rather than Go's map and slice shapes.
  if (p.flags().sharp_v) {
    p.WriteString(v.dump());
    return;
  }
  FormatAny(p, v, verb, 0);
}

}  // namespace norvak::base
