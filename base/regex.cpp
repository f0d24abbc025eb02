/*
 * Compiles patterns with RE2 and gives searching and replacing the results Go's regexp package
 * would. Compile turns a pattern into a Regexp holding the compiled program and a table of group
 * names, which the const methods here only read. Apart from MatchString, searches go through
 * Execute, which returns byte offsets into the subject as a flat list of start and end pairs,
 * group 0 (the whole match) first, and an empty list for no match. AllMatches and ReplaceAll call
 * it repeatedly, each with its own rules for stepping past empty matches, and hand the offsets to
 * a callback that builds the result.
 */
#include "base/regex.h"

#include <re2/re2.h>

#include "base/panic.h"
#include "base/strings.h"

namespace norvak::base {

namespace {

// Go's regexp/syntax error texts for RE2's codes.
const char* GoErrorText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "regexp/syntax: internal error";
  }
}

// Go's extract: a leading "name" or "{name}" of letters, digits and '_'; num is its value
// when it is a number without leading zeros, else -1.
bool ExtractName(std::string_view str, std::string_view& name, int& num, std::string_view& rest) {
  // str is the template text just after a '$'. On false the caller treats that '$' as literal,
  // which covers an empty str, "${}" and an unclosed "${1". The longest run of name characters is
  // taken, so "$1x" asks for a group named "1x", while "${1}x" is group 1 followed by an x.
  if (str.empty()) return false;
  bool brace = str[0] == '{';
  if (brace) str.remove_prefix(1);
  size_t i = 0;
  while (i < str.size()) {
    DecodedRune d = DecodeRune(str.substr(i));
    if (!IsLetter(d.rune) && !IsDigit(d.rune) && d.rune != '_') break;
    i += d.size;
  }
  if (i == 0) return false;
  name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return false;
    ++i;
  }
  num = 0;
  for (char c : name) {
    // The bound is tested before the multiplication, so num cannot overflow an int: 999999999 is
    // still accepted, and a tenth digit after it gives -1.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  // "0" alone stays 0, the whole match, but "01" is looked up as a name.
  if (name[0] == '0' && name.size() > 1) num = -1;
  rest = str.substr(i);
  return true;
}

}  // namespace

Regexp::Regexp(std::string pattern, std::shared_ptr<const re2::RE2> re)
    : pattern_(std::move(pattern)), re_(std::move(re)) {
  // One slot per group plus slot 0 for the whole match, so names_ is indexed by group number.
  // Unnamed groups keep an empty string. The body must read re_, as the parameter re has already
  // been moved from.
  names_.assign(static_cast<size_t>(re_->NumberOfCapturingGroups() + 1), std::string());
  for (const auto& [index, name] : re_->CapturingGroupNames()) names_[static_cast<size_t>(index)] = name;
}

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return Error::New("error parsing regexp: " + std::string(GoErrorText(re->error_code())) + ": `" +
                      re->error_arg() + "`");
  }
  return Regexp(std::string(pattern), std::move(re));
}

Regexp Regexp::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re.ok()) ThrowPanic("regexp: Compile(" + Quote(pattern) + "): " + re.error().Message());
  return std::move(re).value();
}

int Regexp::NumSubexp() const { return re_->NumberOfCapturingGroups(); }

// Only the first ngroups groups are reported: 1 asks for the whole match alone and spares RE2 the
// work of locating the others. The search starts at pos but is given all of s, so '^' and \b still
// see the text before pos, and offsets count from the start of s.
std::vector<long> Regexp::Execute(std::string_view s, size_t pos, int ngroups) const {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  if (!re_->Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), re2::RE2::UNANCHORED, groups.data(),
                  ngroups)) {
    return {};
  }
  std::vector<long> out;
  out.reserve(2 * groups.size());
  for (const auto& g : groups) {
    // RE2 leaves a group that took no part with null data, reported as -1, -1. For (a)|(b) on "b"
    // the result is 0, 1, -1, -1, 0, 1.
    if (g.data() == nullptr) {
      out.push_back(-1);
      out.push_back(-1);
    } else {
      long start = g.data() - s.data();
      out.push_back(start);
      out.push_back(start + static_cast<long>(g.size()));
    }
  }
  return out;
}

bool Regexp::MatchString(std::string_view s) const {
  // Asking for no groups lets RE2 answer without working out where the match lies.
  return re_->Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::string Regexp::FindString(std::string_view s) const {
  auto m = Execute(s, 0, 1);
  // No match gives the same "" as an empty match; FindStringIndex tells the two apart.
  if (m.empty()) return "";
  return std::string(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
}

std::vector<size_t> Regexp::FindStringIndex(std::string_view s) const {
  auto m = Execute(s, 0, 1);
  if (m.empty()) return {};
  return {static_cast<size_t>(m[0]), static_cast<size_t>(m[1])};
}

namespace {
std::vector<std::string> Submatches(std::string_view s, const std::vector<long>& m) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < m.size(); i += 2) {
    // A group that took no part becomes an empty string instead of being skipped, so element i
    // stays group i.
    out.emplace_back(m[i] < 0 ? std::string_view() : s.substr(static_cast<size_t>(m[i]),
                                                                static_cast<size_t>(m[i + 1] - m[i])));
  }
  return out;
}
}  // namespace

std::vector<std::string> Regexp::FindStringSubmatch(std::string_view s) const {
  auto m = Execute(s, 0, NumSubexp() + 1);
  if (m.empty()) return {};
  return Submatches(s, m);
}

void Regexp::AllMatches(std::string_view s, int n, int ngroups,
                        const std::function<void(const std::vector<long>&)>& fn) const {
  // There can be at most one match per byte position plus one at the end, so a negative n becomes
  // a limit that is not reached early. An n of 0 reports nothing.
  if (n < 0) n = static_cast<int>(s.size()) + 1;
  const long end = static_cast<long>(s.size());
  long pos = 0;
  long prev_match_end = -1;
  for (int i = 0; i < n && pos <= end;) {
    auto m = Execute(s, static_cast<size_t>(pos), ngroups);
    if (m.empty()) break;
    bool accept = true;
    // A match ending at pos is empty, as it cannot start before pos. With a* on "baac" the matches
    // reported are [0,0], [1,3] and [4,4]; the empty one at 3 touches the previous match and is
    // dropped. An empty match found beyond pos is reported at once, then found again from its own
    // position and dropped here.
    if (m[1] == pos) {
      // An empty match right after the previous match is not reported.
      if (m[0] == prev_match_end) accept = false;
      // Without this step the same empty match would be found forever. At the end of s the extra 1
      // takes pos past end and stops the loop.
      pos += pos < end ? static_cast<long>(DecodeRune(s.substr(static_cast<size_t>(pos))).size) : 1;
    } else {
      pos = m[1];
    }
    prev_match_end = m[1];
    if (accept) {
      fn(m);
      ++i;
    }
  }
}

std::vector<std::string> Regexp::FindAllString(std::string_view s, int n) const {
  std::vector<std::string> out;
  AllMatches(s, n, 1, [&](const std::vector<long>& m) {
    out.emplace_back(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
  });
  return out;
}

std::vector<std::pair<size_t, size_t>> Regexp::FindAllStringIndex(std::string_view s, int n) const {
  std::vector<std::pair<size_t, size_t>> out;
  AllMatches(s, n, 1, [&](const std::vector<long>& m) {
    out.emplace_back(static_cast<size_t>(m[0]), static_cast<size_t>(m[1]));
  });
  return out;
}

std::vector<std::vector<std::string>> Regexp::FindAllStringSubmatch(std::string_view s, int n) const {
  std::vector<std::vector<std::string>> out;
  AllMatches(s, n, NumSubexp() + 1, [&](const std::vector<long>& m) { out.push_back(Submatches(s, m)); });
  return out;
}

std::string Regexp::ReplaceAll(std::string_view src, int ngroups,
                               const std::function<void(std::string&, const std::vector<long>&)>& repl) const {
  std::string buf;
  long last_match_end = 0;
  long search_pos = 0;
  const long end = static_cast<long>(src.size());
  while (search_pos <= end) {
    auto a = Execute(src, static_cast<size_t>(search_pos), ngroups);
    if (a.empty()) break;
    // Copies the text between the previous match and this one. search_pos never falls behind
    // last_match_end, so the length cannot be negative, and runes the search stepped over are
    // still copied. Replacing a* by x in "baac" gives "xbxcx".
    buf.append(src.substr(static_cast<size_t>(last_match_end), static_cast<size_t>(a[0] - last_match_end)));
    // No replacement for an empty match right after another match.
    if (a[1] > last_match_end || a[0] == 0) repl(buf, a);
    last_match_end = a[1];
    // Always advance at least one rune (one byte at the end of the input).
    long width = search_pos < end ? static_cast<long>(DecodeRune(src.substr(static_cast<size_t>(search_pos))).size) : 0;
    // A match reaching beyond the current rune continues the search at its end. At the end of src
    // width is 0, so the second branch moves search_pos past end and the loop stops.
    if (search_pos + width > a[1]) {
      search_pos += width;
    } else if (search_pos + 1 > a[1]) {
      ++search_pos;
    } else {
      search_pos = a[1];
    }
  }
  // The tail after the last match, or all of src when nothing matched.
  buf.append(src.substr(static_cast<size_t>(last_match_end)));
  return buf;
}

std::string Regexp::ReplaceAllString(std::string_view src, std::string_view repl) const {
  // Groups are only needed when the template refers to them.
  int ngroups = repl.find('$') != std::string_view::npos ? NumSubexp() + 1 : 1;
  return ReplaceAll(src, ngroups, [&](std::string& dst, const std::vector<long>& match) {
    std::string_view tmpl = repl;
    while (!tmpl.empty()) {
      size_t dollar = tmpl.find('$');
      if (dollar == std::string_view::npos) break;
      dst.append(tmpl.substr(0, dollar));
      tmpl.remove_prefix(dollar + 1);
      if (!tmpl.empty() && tmpl[0] == '$') {
        dst += '$';
        tmpl.remove_prefix(1);
        continue;
      }
      std::string_view name, rest;
      int num = -1;
      // tmpl still holds the text after the '$', so the next round goes on with it: "${1" comes
      // out unchanged.
      if (!ExtractName(tmpl, name, num, rest)) {
        dst += '$';  // malformed: the '$' is literal text
        continue;
      }
      tmpl = rest;
      auto append_group = [&](size_t i) {
        // A group number the pattern lacks, or a group that took no part, adds nothing.
        if (2 * i + 1 < match.size() && match[2 * i] >= 0) {
          dst.append(src.substr(static_cast<size_t>(match[2 * i]), static_cast<size_t>(match[2 * i + 1] - match[2 * i])));
          return true;
        }
        return false;
      };
      if (num >= 0) {
        append_group(static_cast<size_t>(num));
      } else {
        for (size_t i = 0; i < names_.size(); ++i) {
          // ExtractName never yields an empty name, so unnamed groups cannot match here. An
          // unknown name expands to nothing.
          if (names_[i] == name && append_group(i)) break;
        }
      }
    }
    dst.append(tmpl);
  });
}

std::string Regexp::ReplaceAllLiteralString(std::string_view src, std::string_view repl) const {
  // repl is appended without expansion, so "$1" in it stays those two characters.
  return ReplaceAll(src, 1, [&](std::string& dst, const std::vector<long>&) { dst.append(repl); });
}

std::string Regexp::ReplaceAllStringFunc(std::string_view src,
                                         const std::function<std::string(std::string_view)>& fn) const {
  return ReplaceAll(src, 1, [&](std::string& dst, const std::vector<long>& m) {
    // fn receives a view into src, and what it returns is inserted literally, with no '$'
    // expansion.
    dst.append(fn(src.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0]))));
  });
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : s) {
    // Going byte by byte is enough for UTF-8, because the bytes of a multibyte character never
    // equal these ASCII ones. "a.b" becomes "a\.b".
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace norvak::base
