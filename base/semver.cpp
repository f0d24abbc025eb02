/*
 * Parses version text into a Version and ranks versions by precedence. Both parsers share one
 * front-to-back scan that eats the text from a string_view and accepts it if nothing is left over;
 * they differ in the leading "v" and in the fewest numbers allowed. Numbers stay decimal text,
 * compared by length and then by digits, so their size has no limit here. Comparison reaches the
 * pre-release when all three numbers tie.
 */
#include "base/semver.h"

#include <algorithm>

namespace norvak::base::semver {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool identChar(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), digit); }

// A number at the front of v without a leading zero; its text, v moved past it.
std::optional<std::string> number(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && digit(v[n])) n++;
  // A lone "0" passes and "01" does not; v is left untouched on failure.
  if (n == 0 || (n > 1 && v[0] == '0')) return std::nullopt;
  std::string out(v.substr(0, n));
  v.remove_prefix(n);
  return out;
}

// Dot-separated identifiers, none empty; numbers in a pre-release take no leading zero.
bool identifiers(std::string_view s, bool prerelease) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), identChar)) return false;
    // This binds all-digit identifiers: "01" fails, while "0" and "01a" pass.
    if (prerelease && id.size() > 1 && id[0] == '0' && numeric(id)) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the size of s, so the next turn finds an empty identifier
    // and refuses the text.
    start = dot + 1;
  }
}

// Leading zeros aside (looser spellings keep them), the longer number is the larger.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With the zeros gone, more digits means larger: 10 beats 9 although "1" sorts before "9" as
  // text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The numbers, then the optional pre-release and build; `parts` numbers at least (1 or 3).
std::optional<Version> parse(std::string_view v, int least) {
  Version out;
  std::string* numbers[] = {&out.major, &out.minor, &out.patch};
  int parts = 0;
  for (; parts < 3; parts++) {
    if (parts > 0) {
      // Stopping here leaves parts at the count of numbers read. Once a dot is eaten a number must
      // follow, so "1." is refused, not shortened.
      if (v.empty() || v[0] != '.') break;
      v.remove_prefix(1);
    }
    auto n = number(v);
    if (!n) return std::nullopt;
    *numbers[parts] = std::move(*n);
  }
  if (parts < least) return std::nullopt;
  if (parts < 3) {
    // The short forms take nothing after their numbers.
    if (!v.empty()) return std::nullopt;
    if (out.minor.empty()) out.minor = "0";
    out.patch = "0";
    return out;
  }
  if (!v.empty() && v[0] == '-') {
    const size_t plus = v.find('+');
    // For "-rc.1+b" plus is 5, so pre is the 4 characters "rc.1", and removing 1 + 4 leaves "+b"
    // for the build step.
    const std::string_view pre = v.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
    if (!identifiers(pre, true)) return std::nullopt;
    out.prerelease = pre;
    v.remove_prefix(1 + pre.size());
  }
  if (!v.empty() && v[0] == '+') {
    if (!identifiers(v.substr(1), false)) return std::nullopt;
    out.build = v.substr(1);
    v = {};
  }
  if (!v.empty()) return std::nullopt;
  return out;
}

}  // namespace

int ComparePrerelease(std::string_view a, std::string_view b, Shorter shorter) {
  // This also settles two empty texts, so an empty side below means that exactly one version is a
  // release, which ranks higher.
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view x = a.substr(0, da), y = b.substr(0, db);
    if (x != y) {
      const bool nx = numeric(x), ny = numeric(y);
      if (nx && ny) return compareNumbers(x, y);
      if (nx != ny) return nx ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      // One has ended: it ranks by what follows in the other.
      const bool aEnded = da == std::string_view::npos;
      const std::string_view rest = aEnded ? b.substr(db + 1) : a.substr(da + 1);
      // For "alpha" against "alpha.1" rest is "1", so the ended side is lower under both rules;
      // against "alpha.beta" rest is "beta" and kAboveWords puts the ended side higher.
      const bool lower = shorter == Shorter::kLower || numeric(rest.substr(0, rest.find('.')));
      // lower describes the side that ended; comparing it with aEnded turns the answer into a's
      // point of view.
      return (aEnded == lower) ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::optional<Version> Parse(std::string_view v) { return parse(v, 3); }

std::optional<Version> ParseGo(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  return parse(v.substr(1), 1);
}

int Compare(const Version& a, const Version& b, Shorter shorter) {
  if (int c = compareNumbers(a.major, b.major)) return c;
  if (int c = compareNumbers(a.minor, b.minor)) return c;
  if (int c = compareNumbers(a.patch, b.patch)) return c;
  return ComparePrerelease(a.prerelease, b.prerelease, shorter);
}

int CompareGo(std::string_view a, std::string_view b) {
  const auto x = ParseGo(a), y = ParseGo(b);
  // Invalid texts must be ranked before the dereference below.
  if (!x && !y) return 0;
  if (!x) return -1;
  if (!y) return 1;
  return Compare(*x, *y);
}

}  // namespace norvak::base::semver
