/*
 * Reads lenient versions and constraint texts, and tests a version against a constraint. A
 * constraint is kept as alternatives, each a list of bounds, and a version passes when some
 * alternative has all its bounds met. Parsing reduces a hyphen range to two plain bounds and
 * stores "=<" as "<=", so the check handles fewer forms. The tilde and caret keep their operator,
 * and their upper end is worked out at check time.
 */
#include <algorithm>

#include "base/semver.h"
#include "base/strings.h"

namespace norvak::base::semver {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The last digit is kept, so "00" becomes "0" and "09" becomes "9". Versions then hold numbers in
// the same form as the strict parser gives.
std::string dropZeros(std::string_view n) {
  while (n.size() > 1 && n[0] == '0') n.remove_prefix(1);
  return std::string(n);
}

// The lenient parse, with how many numbers were written.
std::optional<std::pair<Version, int>> parseCounted(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  Version out;
  std::string* numbers[] = {&out.major, &out.minor, &out.patch};
  int parts = 0;
  for (; parts < 3; parts++) {
    if (parts > 0) {
      if (v.empty() || v[0] != '.') break;
      v.remove_prefix(1);
    }
    size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') n++;
    if (n == 0) return std::nullopt;
    *numbers[parts] = dropZeros(v.substr(0, n));
    v.remove_prefix(n);
  }
  // parts stays the written count: "1" and "1.0" give the same Version but 1 and 2 parts, which
  // later sets "~1" apart from "~1.0".
  for (int i = parts; i < 3; i++) *numbers[i] = "0";
  // Short forms get here too, so "20.10-0" reads as 20.10.0 with pre-release "0", unlike in the
  // strict parser.
  if (!v.empty() && v[0] == '-') {
    const size_t plus = v.find('+');
    out.prerelease = std::string(v.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1));
    if (out.prerelease.empty()) return std::nullopt;
    v.remove_prefix(plus == std::string_view::npos ? v.size() : plus);
  }
  if (!v.empty() && v[0] == '+') {
    out.build = std::string(v.substr(1));
    if (out.build.empty()) return std::nullopt;
    v = {};
  }
  if (!v.empty()) return std::nullopt;
  // Characters and empty identifiers are checked, leading zeros are not, so "1.2.3-01" is
  // accepted.
  for (const std::string* ids : {&out.prerelease, &out.build}) {
    if (ids->empty()) continue;
    for (const auto& id : Split(*ids, ".")) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
          })) {
        return std::nullopt;
      }
    }
  }
  return std::pair{out, parts};
}

std::string next(const std::string& n) { return std::to_string(std::stoull(n) + 1); }

}  // namespace

std::optional<Version> ParseLenient(std::string_view v) {
  auto p = parseCounted(v);
  if (!p) return std::nullopt;
  return p->first;
}

// Decides by the sign of a single Compare, which ignores build metadata: "=1.2.3" admits 1.2.3+x.
bool Constraint::admits(const bound& b, const Version& v) {
  // Pre-releases are only for bounds that speak of them.
  if (!v.prerelease.empty() && b.v.prerelease.empty()) return false;
  const int c = Compare(v, b.v);
  if (b.op == "=" || b.op.empty()) return c == 0;
  if (b.op == "!=") return c != 0;
  if (b.op == ">") return c > 0;
  if (b.op == "<") return c < 0;
  if (b.op == ">=") return c >= 0;
  if (b.op == "<=") return c <= 0;
  if (b.op == "~" || b.op == "^") {
    // Both ranges include the bound and exclude the upper end: ~1.2.3 runs up to 1.3.0, while ~1
    // and ^1.2.3 run up to 2.0.0.
    if (c < 0) return false;
    Version upper;
    if (b.op == "^" || b.parts == 1) {
      upper = {.major = next(b.v.major), .minor = "0", .patch = "0"};
    } else {
      upper = {.major = b.v.major, .minor = next(b.v.minor), .patch = "0"};
    }
    return Compare(v, upper) < 0;
  }
  return false;
}

// A default-made Constraint has no alternatives and so admits nothing.
bool Constraint::Check(const Version& v) const {
  return std::any_of(any_.begin(), any_.end(), [&](const std::vector<bound>& all) {
    return std::all_of(all.begin(), all.end(), [&](const bound& b) { return admits(b, v); });
  });
}

std::optional<Constraint> NewConstraint(std::string_view text) {
  Constraint c;
  for (const auto& alternative : Split(text, "||")) {
    std::vector<Constraint::bound> all;
    for (const auto& piece : Split(alternative, ",")) {
      std::string_view part = trim(piece);
      // The spaces belong to the separator: "20.10.4-0 - 20.10.6" splits at the middle hyphen, and
      // the one in "4-0" stays with its version.
      if (const size_t dash = part.find(" - "); dash != std::string_view::npos) {
        auto lo = parseCounted(trim(part.substr(0, dash)));
        auto hi = parseCounted(trim(part.substr(dash + 3)));
        if (!lo || !hi) return std::nullopt;
        all.push_back({.op = ">=", .v = lo->first, .parts = lo->second});
        all.push_back({.op = "<=", .v = hi->first, .parts = hi->second});
        continue;
      }
      std::string op;
      // Two-character operators must come first; otherwise ">=1" would match ">" and leave "=1",
      // which is no version. Without an operator op stays empty, which admits treats as equality.
      for (std::string_view candidate : {">=", "<=", "=<", "!=", ">", "<", "=", "~", "^"}) {
        if (part.starts_with(candidate)) {
          op = candidate == "=<" ? "<=" : std::string(candidate);
          part.remove_prefix(candidate.size());
          break;
        }
      }
      // One bad piece fails the whole text, as does a bare operator such as "~", which leaves no
      // number to read.
      auto v = parseCounted(trim(part));
      if (!v) return std::nullopt;
      all.push_back({.op = op, .v = v->first, .parts = v->second});
    }
    if (all.empty()) return std::nullopt;
    c.any_.push_back(std::move(all));
  }
  return c;
}

}  // namespace norvak::base::semver
