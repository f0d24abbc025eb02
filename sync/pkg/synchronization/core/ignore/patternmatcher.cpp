/*
 * Turns container-build ignore patterns into plain string tests where possible and regular
 * expressions otherwise, then folds them in order into one decision per path. New cleans the
 * texts; Compile picks a form and records it in type_, on which Match switches.
 * PrecompileForSyncwright reports a bad pattern as an error, whereas MatchesForSyncwright panics
 * on one. Matching compiles lazily, so without that earlier call it alters the patterns it reads.
 */
#include "sync/pkg/synchronization/core/ignore/patternmatcher.h"

#include <re2/re2.h>

#include "base/panic.h"
#include "platform/filepath.h"
#include "sync/pkg/synchronization/core/ignore/glob.h"

namespace norvak::sync::core::ignore::patternmatcher {

namespace {

bool Escaped(char32_t c) {
  switch (c) {
    case '.': case '+': case '(': case ')': case '|': case '{': case '}': case '$':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<PatternMatcher> PatternMatcher::New(const std::vector<std::string>& texts) {
  PatternMatcher pm;
  for (const auto& text : texts) {
    std::string_view trimmed = TrimSpace(text);
    if (trimmed.empty()) continue;
    std::string p = platform::Clean(trimmed);
    Pattern pattern;
    if (!p.empty() && p[0] == '!') {
      if (p.size() == 1) return base::Error::New("illegal exclusion pattern: \"!\"");
      pattern.exclusion_ = true;
      pm.exclusionCount_++;
      p.erase(0, 1);
    }
    if (auto err = ValidateGlob(p, false)) return err;
    pattern.cleaned_ = p;
    size_t start = 0;
    while (true) {
      auto slash = p.find('/', start);
      pattern.dirs_.push_back(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    pm.patterns_.push_back(std::move(pattern));
  }
  return pm;
}

// Builds an expression text and a type side by side; the text is used only if the type ends as
// Regexp. Escaping a character leaves the type alone, so "a+b(c)" stays Exact and is compared as
// cleaned_. type_ is set last, so a failure leaves it Unknown.
base::Error Pattern::Compile() {
  std::string r = "^";
  MatchType type = MatchType::Exact;
  const std::string& p = cleaned_;
  for (size_t i = 0; i < p.size();) {
    bool first = i == 0;
    char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      i += 2;
      if (i < p.size() && p[i] == '/') i++;
      if (i < p.size()) {
        r += "(.*/)?";
        type = MatchType::Regexp;
      } else if (type == MatchType::Exact) {
        type = MatchType::Prefix;
      } else {
        r += ".*";
        type = MatchType::Regexp;
      }
      // A leading "**" stays Suffix unless a later wildcard makes it Regexp.
      if (first) type = MatchType::Suffix;
      continue;
    }
    if (c == '*') {
      r += "[^/]*";
      type = MatchType::Regexp;
    } else if (c == '?') {
      r += "[^/]";
      type = MatchType::Regexp;
    } else if (Escaped(static_cast<unsigned char>(c))) {
      r += '\\';
      r += c;
    } else if (c == '\\') {
      if (i + 1 < p.size()) {
        r += '\\';
        r += p[i + 1];
        type = MatchType::Regexp;
        i += 2;
        continue;
      }
      r += '\\';
    } else if (c == '[' || c == ']') {
      r += c;
      type = MatchType::Regexp;
    } else {
      r += c;
    }
    i++;
  }
  if (type == MatchType::Regexp) {
    RE2::Options options;
    // RE2 would otherwise log a parse error besides returning it.
    options.set_log_errors(false);
    auto re = std::make_shared<RE2>(r + "$", options);
    if (!re->ok()) return base::Error::New("error parsing regexp: " + re->error());
    regexp_ = std::move(re);
  }
  type_ = type;
  return {};
}

base::Result<bool> Pattern::Match(std::string_view path) {
  if (type_ == MatchType::Unknown) {
    if (Compile()) return base::Error::New("syntax error in pattern");
  }
  switch (type_) {
    case MatchType::Exact:
      return path == cleaned_;
    case MatchType::Prefix:
      return path.substr(0, cleaned_.size() - 2) == std::string_view(cleaned_).substr(0, cleaned_.size() - 2) &&
             path.size() >= cleaned_.size() - 2;
    case MatchType::Suffix: {
      std::string_view t = std::string_view(cleaned_).substr(2);
      if (path.size() >= t.size() && path.substr(path.size() - t.size()) == t) return true;
      return !t.empty() && t[0] == '/' && path == t.substr(1);
    }
    case MatchType::Regexp:
      return RE2::FullMatch(path, *regexp_);
    default:
      return false;
  }
}

base::Error PatternMatcher::PrecompileForSyncwright() {
  for (auto& p : patterns_) {
    if (p.type_ == MatchType::Unknown && p.Compile()) return base::Error::New("syntax error in pattern");
  }
  return {};
}

Decision PatternMatcher::MatchesForSyncwright(std::string_view path, bool directory) {
  IgnoreStatus status = IgnoreStatus::Nominal;
  uint32_t remaining = exclusionCount_;
  for (auto& p : patterns_) {
    // Just an exclusion can lift an ignored state, so with none left the result stands.
    if (status == IgnoreStatus::Ignored && remaining == 0) break;
    if (p.exclusion_) {
      // Counted down even when the pattern is then skipped, so that the early exit stays exact.
      remaining--;
      if (status == IgnoreStatus::Unignored) continue;
    } else if (status == IgnoreStatus::Ignored) {
      continue;
    }
    auto matched = p.Match(path);
    if (!matched.ok()) base::ThrowPanic("invalid match pattern");
    if (*matched) status = p.exclusion_ ? IgnoreStatus::Unignored : IgnoreStatus::Ignored;
  }
  if (!directory) return {status, false};
  if (status == IgnoreStatus::Unignored) return {status, false};
  if (exclusionCount_ > 0) {
    // For "a", the exclusion text "a/keep/" starts with "a/", so the walk must descend. The added
    // slash keeps "ab" from counting as below "a".
    std::string dir = std::string(path) + "/";
    for (const auto& p : patterns_) {
      if (p.exclusion_ && (p.cleaned_ + "/").starts_with(dir)) return {status, true};
    }
  }
  return {status, false};
}

}  // namespace norvak::sync::core::ignore::patternmatcher
