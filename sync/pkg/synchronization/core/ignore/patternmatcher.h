// The container-build ignore-file pattern matcher: exact, prefix and suffix forms, and
// regular expressions for the rest. Paths use '/' as the separator.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/pkg/synchronization/core/ignore/ignore.h"

namespace re2 {
class RE2;
}

namespace norvak::sync::core::ignore::patternmatcher {

// Unknown means not compiled yet and makes Match compile first.
enum class MatchType : uint8_t { Unknown = 0, Exact = 1, Prefix = 2, Suffix = 3, Regexp = 4 };

class Pattern {
 public:
  const std::string& String() const { return cleaned_; }
  bool Exclusion() const { return exclusion_; }
  MatchType Type() const { return type_; }

 private:
  friend class PatternMatcher;
  base::Error Compile();
  base::Result<bool> Match(std::string_view path);

  MatchType type_ = MatchType::Unknown;
  // Without the leading "!" of an exclusion, which exclusion_ records instead.
  std::string cleaned_;
  std::vector<std::string> dirs_;
  // Set just for Regexp. Copies of a pattern share the compiled expression, and shared_ptr can
  // hold the forward-declared class without its definition.
  std::shared_ptr<re2::RE2> regexp_;
  bool exclusion_ = false;
};

class PatternMatcher {
 public:
  static base::Result<PatternMatcher> New(const std::vector<std::string>& patterns);
  base::Error PrecompileForSyncwright();
  Decision MatchesForSyncwright(std::string_view path, bool directory);
  bool Exclusions() const { return exclusionCount_ > 0; }
  const std::vector<Pattern>& Patterns() const { return patterns_; }

 private:
  // In the order given, since a later match overrides an earlier one.
  std::vector<Pattern> patterns_;
  // Equals the number of exclusions in patterns_; MatchesForSyncwright counts down from it to stop
  // early.
  uint32_t exclusionCount_ = 0;
};

}  // namespace norvak::sync::core::ignore::patternmatcher
