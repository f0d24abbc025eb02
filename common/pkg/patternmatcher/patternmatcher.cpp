#include "common/pkg/patternmatcher/patternmatcher.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "platform/filepath.h"

namespace norvak::patternmatcher {
namespace {

base::Error badPattern() { return base::Error::New("syntax error in pattern"); }

// The length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
size_t runeLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  }
  return n;
}

// One end of a range in a character class, as the path-glob matcher reads it; i moves past it.
bool classChar(std::string_view p, size_t& i, bool escapes) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\' && escapes && ++i >= p.size()) return false;
  size_t n = runeLength(p, i);
  if (n == 0) return false;
  i += n;
  return i < p.size();
}

// The path-glob matcher's syntax check: every character class closed and well formed, and,
// where the backslash escapes, no backslash at the end. Reversed ranges are not its concern.
bool validGlob(std::string_view p, bool escapes) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\' && escapes) {
      if (i + 1 >= p.size()) return false;
      i += 2;
      continue;
    }
    if (p[i] != '[') {
      i++;
      continue;
    }
    i++;
    if (i < p.size() && p[i] == '^') i++;
    for (int ranges = 0;; ranges++) {
      if (i < p.size() && p[i] == ']' && ranges > 0) {
        i++;
        break;
      }
      if (!classChar(p, i, escapes)) return false;
      if (p[i] == '-') {
        i++;
        if (!classChar(p, i, escapes)) return false;
      }
    }
  }
  return true;
}

// The pattern cleaned as a path with the given separator.
std::string cleanWith(std::string_view s, char separator) {
  if (separator == '/') return platform::Clean(s);
  std::string t(s);
  std::replace(t.begin(), t.end(), separator, '/');
  t = platform::Clean(t);
  std::replace(t.begin(), t.end(), '/', separator);
  return t;
}

bool literalInExpression(unsigned char c) {
  switch (c) {
    case '.': case '+': case '(': case ')': case '|': case '{': case '}': case '$':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<PatternMatcher> PatternMatcher::New(const std::vector<std::string>& texts, char separator) {
  PatternMatcher pm;
  pm.separator_ = separator;
  for (const auto& text : texts) {
    std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty()) continue;
    std::string p = cleanWith(trimmed, separator);
    Pattern pattern;
    pattern.separator_ = separator;
    if (p[0] == '!') {
      if (p.size() == 1) return base::Error::New("illegal exclusion pattern: \"!\"");
      pattern.exclusion_ = true;
      pm.exclusions_ = true;
      p.erase(0, 1);
    }
    if (!validGlob(p, separator != '\\')) return badPattern();
    for (auto& d : base::Split(p, std::string_view(&separator, 1))) pattern.dirs_.push_back(std::move(d));
    pattern.cleanedPattern_ = std::move(p);
    pm.patterns_.push_back(std::move(pattern));
  }
  return pm;
}

base::Error Pattern::Compile() {
  const char sep = separator_;
  const std::string escSep = sep == '\\' ? "\\\\" : std::string(1, sep);
  std::string re = "^";
  MatchType type = MatchType::Exact;
  const std::string& p = cleanedPattern_;
  for (size_t i = 0, step = 0; i < p.size(); step++) {
    const char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      i += 2;
      if (i < p.size() && p[i] == sep) i++;
      if (i == p.size()) {
        if (type == MatchType::Exact) {
          type = MatchType::Prefix;
        } else {
          re += ".*";
          type = MatchType::Regexp;
        }
      } else {
        re += "(.*" + escSep + ")?";
        type = MatchType::Regexp;
      }
      if (step == 0) type = MatchType::Suffix;
      continue;
    }
    if (c == '*') {
      re += "[^" + escSep + "]*";
      type = MatchType::Regexp;
    } else if (c == '?') {
      re += "[^" + escSep + "]";
      type = MatchType::Regexp;
    } else if (literalInExpression(static_cast<unsigned char>(c))) {
      re += '\\';
      re += c;
    } else if (c == '\\') {
      if (sep == '\\') {
        // A separator; nothing escapes where the backslash is one.
        re += escSep;
      } else if (i + 1 < p.size()) {
        re += '\\';
        re += p[i + 1];
        type = MatchType::Regexp;
        i += 2;
        continue;
      } else {
        re += '\\';
      }
    } else if (c == '[' || c == ']') {
      re += c;
      type = MatchType::Regexp;
    } else {
      re += c;
    }
    i++;
  }
  if (type == MatchType::Regexp) {
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<RE2>(re + "$", options);
    if (!compiled->ok()) {
      failed_ = true;
      return base::Error::New("error parsing regexp: " + compiled->error());
    }
    regexp_ = std::move(compiled);
  }
  matchType_ = type;
  return {};
}

base::Result<bool> Pattern::Match(std::string_view path) {
  if (matchType_ == MatchType::Unknown) {
    if (failed_ || Compile()) return badPattern();
  }
  const std::string_view cleaned = cleanedPattern_;
  switch (matchType_) {
    case MatchType::Exact:
      return path == cleaned;
    case MatchType::Prefix:
      return path.starts_with(cleaned.substr(0, cleaned.size() - 2));
    case MatchType::Suffix: {
      std::string_view suffix = cleaned.substr(2);
      if (path.ends_with(suffix)) return true;
      return !suffix.empty() && suffix[0] == separator_ && path == suffix.substr(1);
    }
    case MatchType::Regexp:
      return RE2::FullMatch(path, *regexp_);
    case MatchType::Unknown:
      break;
  }
  return badPattern();
}

std::string PatternMatcher::normalise(std::string_view path) const {
  std::string out(path);
  if (separator_ != '/') std::replace(out.begin(), out.end(), '/', separator_);
  return out;
}

std::string PatternMatcher::parentOf(const std::string& path) const {
  auto at = path.rfind(separator_);
  if (at == std::string::npos) return ".";
  return cleanWith(std::string_view(path).substr(0, at + 1), separator_);
}

bool PatternMatcher::anyLeadingPartMatches(Pattern& p, const std::string& parent) {
  if (parent == ".") return false;
  for (size_t at = parent.find(separator_);; at = parent.find(separator_, at + 1)) {
    auto m = p.Match(std::string_view(parent).substr(0, at));
    if (m.ok() && *m) return true;
    if (at == std::string::npos) return false;
  }
}

base::Result<bool> PatternMatcher::Matches(std::string_view given) {
  const std::string path = normalise(given);
  const std::string parent = parentOf(path);
  const auto parentDirs = base::Split(parent, std::string_view(&separator_, 1));
  bool matched = false;
  for (auto& p : patterns_) {
    if (p.exclusion_ != matched) continue;
    auto m = p.Match(path);
    if (!m.ok()) return m.error();
    bool match = *m;
    if (!match && parent != "." && p.dirs_.size() <= parentDirs.size()) {
      std::string cut;
      for (size_t k = 0; k < p.dirs_.size(); k++) {
        if (k > 0) cut += separator_;
        cut += parentDirs[k];
      }
      auto pm = p.Match(cut);
      match = pm.ok() && *pm;
    }
    if (match) matched = !p.exclusion_;
  }
  return matched;
}

base::Result<bool> PatternMatcher::MatchesOrParentMatches(std::string_view given) {
  const std::string path = normalise(given);
  const std::string parent = parentOf(path);
  bool matched = false;
  for (auto& p : patterns_) {
    if (p.exclusion_ != matched) continue;
    auto m = p.Match(path);
    if (!m.ok()) return m.error();
    if (*m || anyLeadingPartMatches(p, parent)) matched = !p.exclusion_;
  }
  return matched;
}

base::Result<bool> PatternMatcher::MatchesUsingParentResult(std::string_view given, bool parentMatched) {
  const std::string path = normalise(given);
  bool matched = parentMatched;
  for (auto& p : patterns_) {
    if (p.exclusion_ != matched) continue;
    auto m = p.Match(path);
    if (!m.ok()) return m.error();
    if (*m) matched = !p.exclusion_;
  }
  return matched;
}

base::Result<std::pair<bool, MatchInfo>> PatternMatcher::MatchesUsingParentResults(std::string_view given,
                                                                                    const MatchInfo& info) {
  const auto& parentMatched = info.parentMatched;
  if (!parentMatched.empty() && parentMatched.size() != patterns_.size())
    return base::Error::New("wrong number of values in parentMatched");
  const std::string path = normalise(given);
  std::string parent;  // made only when a pattern needs the parent tests
  bool matched = false;
  MatchInfo out{std::vector<bool>(patterns_.size(), false)};
  for (size_t i = 0; i < patterns_.size(); i++) {
    Pattern& p = patterns_[i];
    bool match = !parentMatched.empty() && parentMatched[i];
    if (!match) {
      if (p.exclusion_ != matched) continue;
      auto m = p.Match(path);
      if (!m.ok()) return m.error();
      match = *m;
      if (!match && parentMatched.empty()) {
        if (parent.empty()) parent = parentOf(path);
        match = anyLeadingPartMatches(p, parent);
      }
    }
    out.parentMatched[i] = match;
    if (match) matched = !p.exclusion_;
  }
  return std::pair{matched, std::move(out)};
}

}  // namespace norvak::patternmatcher
