// Semantic versions, in the two spellings the product meets: Semantic Versioning 2.0.0's own
// ("1.2.3-rc.1+build", tags of images and extensions) and Go's module form ("v1.2.3", where
// "v1" and "v1.2" stand for "v1.0.0" and "v1.2.0", as module and plugin versions are written).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvak::base::semver {

struct Version {
  // Decimal text without leading zeros: a number may be longer than 64 bits.
  std::string major, minor, patch;
  std::string prerelease;  // without its "-"
  std::string build;       // without its "+"
};

// Semantic Versioning 2.0.0: three numbers, then an optional pre-release and build; no "v".
std::optional<Version> Parse(std::string_view v);
// Go's form: "v" and one to three numbers; only the full form takes a pre-release and build.
std::optional<Version> ParseGo(std::string_view v);
// Go's semver.IsValid.
inline bool IsValidGo(std::string_view v) { return ParseGo(v).has_value(); }

// Where a pre-release that ends while the other goes on ranks, its identifiers so far equal.
enum class Shorter {
  kLower,  // Semantic Versioning 2.0.0: below ("1.0.0-alpha" < "1.0.0-alpha.beta")
  // Below a further number, above a further word: the order extension tags have always been
  // ranked in ("1.0.0-alpha" > "1.0.0-alpha.beta").
  kAboveWords,
};

// -1, 0 or 1 by precedence: the numbers, then a version without pre-release above one with,
// pre-releases identifier by identifier (numbers below words); build metadata does not count.
int Compare(const Version& a, const Version& b, Shorter shorter = Shorter::kLower);
// The pre-release part of that order (texts without their "-"; empty: none), for looser
// spellings too: numbers with leading zeros count as their value.
int ComparePrerelease(std::string_view a, std::string_view b, Shorter shorter = Shorter::kLower);
// Go's semver.Compare: an invalid version orders below every valid one, two invalid ones equal.
int CompareGo(std::string_view a, std::string_view b);

// The lenient form engines and tools write their versions in: an optional "v", one to three
// numbers (leading zeros allowed, missing ones 0), then an optional pre-release and build.
std::optional<Version> ParseLenient(std::string_view v);

// A version constraint: comparisons (=, !=, >, <, >=, <=, =<) joined by "," (and) and "||"
// (or); "~1.2.3" the same minor version, "~1" the same major; "^1.2.3" the same major; "a - b" an
// inclusive range. A version with a pre-release is admitted only by bounds that have one
// themselves (a "-0" suffix admits every pre-release of that version and above).
class Constraint {
 public:
  bool Check(const Version& v) const;

 private:
  friend std::optional<Constraint> NewConstraint(std::string_view text);
  struct bound {
    std::string op;
    Version v;
    int parts = 3;  // how many numbers the text gave
  };
  static bool admits(const bound& b, const Version& v);
  std::vector<std::vector<bound>> any_;  // any of these lists, each holding all of its bounds
};
std::optional<Constraint> NewConstraint(std::string_view text);

}  // namespace norvak::base::semver
