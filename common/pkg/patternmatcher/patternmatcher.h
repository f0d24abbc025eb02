// Exclusion patterns of the kind ignore files hold: shell-style wildcards per path element,
// "**" across elements, character classes, and "!" patterns that take a path back in. The last
// pattern that matches decides. Paths and patterns use one separator, the matcher's: forward
// slashes in them are read as it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace norvak::patternmatcher {

enum class MatchType : uint8_t { Unknown = 0, Exact = 1, Prefix = 2, Suffix = 3, Regexp = 4 };

class Pattern {
 public:
  const std::string& String() const { return cleanedPattern_; }
  bool Exclusion() const { return exclusion_; }
  MatchType Type() const { return matchType_; }
  // The element count of the pattern, which the parent tests cut a path's folder to.
  size_t Depth() const { return dirs_.size(); }

  // Whether path (in the matcher's separator) matches. The pattern is compiled at the first
  // test; one that does not compile fails this and every later test with "syntax error in
  // pattern". Not for concurrent use before it has been compiled.
  base::Result<bool> Match(std::string_view path);
  base::Error Compile();

 private:
  friend class PatternMatcher;

  MatchType matchType_ = MatchType::Unknown;
  std::string cleanedPattern_;
  std::vector<std::string> dirs_;
  std::shared_ptr<re2::RE2> regexp_;
  bool exclusion_ = false;
  bool failed_ = false;
  char separator_ = '/';
};

// Which patterns matched a folder, handed to its entries while a tree is walked. The empty
// value says nothing about the parent.
struct MatchInfo {
  std::vector<bool> parentMatched;
};

class PatternMatcher {
 public:
  // Blank patterns are skipped; a lone "!" or a malformed character class fails them all.
  static base::Result<PatternMatcher> New(const std::vector<std::string>& patterns, char separator = '/');

  // The path itself, and for each pattern the path's folder cut to the pattern's depth.
  base::Result<bool> Matches(std::string_view path);
  // The path itself and every leading part of its folder.
  base::Result<bool> MatchesOrParentMatches(std::string_view path);
  // The path alone, starting from the parent's answer.
  base::Result<bool> MatchesUsingParentResult(std::string_view path, bool parentMatched);
  // The path, taking the patterns the parent matched as matched; the answer and the info that
  // the path's own entries take.
  base::Result<std::pair<bool, MatchInfo>> MatchesUsingParentResults(std::string_view path, const MatchInfo& info);

  bool Exclusions() const { return exclusions_; }
  const std::vector<Pattern>& Patterns() const { return patterns_; }
  std::vector<Pattern>& Patterns() { return patterns_; }
  char Separator() const { return separator_; }

 private:
  // The path with forward slashes made the separator.
  std::string normalise(std::string_view path) const;
  // The folder of a normalised path; "." when it has none.
  std::string parentOf(const std::string& path) const;
  // Whether pattern p matches a leading part of the folder parent ("." has none).
  bool anyLeadingPartMatches(Pattern& p, const std::string& parent);

  std::vector<Pattern> patterns_;
  bool exclusions_ = false;
  char separator_ = '/';
};

}  // namespace norvak::patternmatcher
