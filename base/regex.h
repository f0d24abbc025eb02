// Regular expressions with Go's regexp semantics over RE2 (whose syntax is Go's).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace norvak::base {

class Regexp {
 public:
  // Go's regexp.Compile; errors read "error parsing regexp: missing closing ): `(a`".
  static Result<Regexp> Compile(std::string_view pattern);
  // Go's regexp.MustCompile: a bad pattern is a programming error and panics.
  static Regexp MustCompile(std::string_view pattern);

  // The source text.
  const std::string& String() const { return pattern_; }
  int NumSubexp() const;
  // Names of the groups; index 0 (the whole match) and unnamed groups are "".
  const std::vector<std::string>& SubexpNames() const { return names_; }

  bool MatchString(std::string_view s) const;
  // The leftmost match, "" when none.
  std::string FindString(std::string_view s) const;
  // {start, end} of the leftmost match; empty when none.
  std::vector<size_t> FindStringIndex(std::string_view s) const;
  // The match and its groups ("" for a group that took no part); empty when no match.
  std::vector<std::string> FindStringSubmatch(std::string_view s) const;
  // Successive non-overlapping matches, at most n (all when n < 0), as Go's FindAll*.
  std::vector<std::string> FindAllString(std::string_view s, int n) const;
  std::vector<std::pair<size_t, size_t>> FindAllStringIndex(std::string_view s, int n) const;
  std::vector<std::vector<std::string>> FindAllStringSubmatch(std::string_view s, int n) const;

  // Go's ReplaceAllString: repl expands $1, ${1}, $name, ${name} and $$ as Regexp.Expand does
  // ("$1x" names the group "1x"; a group that does not exist expands to nothing).
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;
  std::string ReplaceAllLiteralString(std::string_view src, std::string_view repl) const;
  std::string ReplaceAllStringFunc(std::string_view src, const std::function<std::string(std::string_view)>& fn) const;

 private:
  Regexp(std::string pattern, std::shared_ptr<const re2::RE2> re);
  // Group offsets of the leftmost match at or after pos ({-1, -1} for groups that took no
  // part); empty when none. ngroups counts the whole match too.
  std::vector<long> Execute(std::string_view s, size_t pos, int ngroups) const;
  // Go's allMatches.
  void AllMatches(std::string_view s, int n, int ngroups, const std::function<void(const std::vector<long>&)>& fn) const;
  // Go's replaceAll.
  std::string ReplaceAll(std::string_view src, int ngroups,
                         const std::function<void(std::string&, const std::vector<long>&)>& repl) const;

  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
  std::vector<std::string> names_;
};

// Go's regexp.QuoteMeta.
std::string QuoteMeta(std::string_view s);

}  // namespace norvak::base
