/*
 * Turns version text into a list of numbers plus optional pre-release and build texts, and orders
 * the results. Both public parsers go through parse, whose flag picks the strict or the loose
 * dialect and stays in the Version, where it later decides how Compare reads its argument and
 * whether pre-releases count. The With methods work on a padded copy, so a Version is not changed
 * by them.
 */
#include "kubeclusters/pkg/internal/version/version.h"

#include <charconv>

#include "base/format.h"
#include "base/panic.h"
#include "base/regex.h"
#include "base/semver.h"
#include "base/strings.h"

namespace norvak::kubeclusters::pkg::internal::version {
namespace {

const base::Regexp& versionMatch() {
  // Group 1 is the dotted number and group 2 the rest of the line. The dot does not match a
  // newline, so "1.2.3\n" is refused, while trailing blanks fall into group 2.
  static const base::Regexp re = base::Regexp::MustCompile(R"(^\s*v?([0-9]+(?:\.[0-9]+)*)(.*)*$)");
  return re;
}
const base::Regexp& extraMatch() {
  // Both parts are optional and blanks may follow, so the " \t" left over from "1.2.3 \t" matches
  // with two empty groups.
  static const base::Regexp re =
      base::Regexp::MustCompile(R"(^(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?\s*$)");
  return re;
}

// Go's strconv.ParseUint(s, 10, 64) and its error text.
base::Error parseUint(const std::string& s, uint64_t* out) {
  const char* b = s.data();
  const char* e = b + s.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  // from_chars stops at the first non-digit, so the test on p turns "0a" into a syntax error
  // instead of the number 0.
  if (s.empty() || ec == std::errc::invalid_argument || p != e) {
    return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) return base::Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  return {};
}

}  // namespace

base::Result<Version> parse(const std::string& str, bool semver) {
  auto parts = versionMatch().FindStringSubmatch(str);
  if (parts.empty()) return base::Errorf("could not parse %q as version", str);
  const std::string numbers = parts[1], extra = parts[2];
  auto components = base::Split(numbers, ".");
  // The strict dialect takes exactly three numbers, the loose one two or more, so "1.30" passes
  // only as generic.
  if ((semver && components.size() != 3) || components.size() < 2) return base::Errorf("illegal version string %q", str);
  Version v;
  v.semver_ = semver;
  for (size_t i = 0; i < components.size(); ++i) {
    const auto& c = components[i];
    // A lone "0" is fine. The first number may not start with a zero in either dialect, the later
    // ones only when strict: "1.02.3" is read as 1.2.3 by the generic parser.
    if (c.size() > 1 && c[0] == '0' && (i == 0 || semver)) {
      return base::Errorf("illegal zero-prefixed version component %q in %q", c, str);
    }
    uint64_t n = 0;
    if (auto err = parseUint(c, &n)) return base::Errorf("illegal non-numeric version component %q in %q: %v", c, str, err);
    v.components_.push_back(n);
  }
  // A generic version drops whatever follows the numbers, so its String does not show it.
  if (semver && !extra.empty()) {
    auto e = extraMatch().FindStringSubmatch(extra);
    if (e.empty()) return base::Errorf("could not parse pre-release/metadata (%s) in version %q", extra, str);
    v.preRelease_ = e[1];
    v.buildMetadata_ = e[2];
    for (const auto& id : base::Split(v.preRelease_, ".")) {
      uint64_t n = 0;
      // Only an id that reads wholly as a number is held to the zero rule: "01" is refused, "0a"
      // and "0" pass. Build metadata is not checked this way.
      if (!parseUint(id, &n) && id.size() > 1 && id[0] == '0') {
        return base::Errorf("illegal zero-prefixed version component %q in %q", id, str);
      }
    }
  }
  return v;
}

base::Result<Version> ParseSemantic(const std::string& str) { return parse(str, true); }
base::Result<Version> ParseGeneric(const std::string& str) { return parse(str, false); }

Version MustParseSemantic(const std::string& str) {
  auto v = ParseSemantic(str);
  if (!v.ok()) base::ThrowPanic(v.error());
  return *v;
}

Version Version::withComponents() const {
  Version v = *this;
  // Makes the list exactly three long: 1.2 becomes 1.2.0, and a fourth number is cut off. The
  // setters can then index 0 to 2.
  v.components_.resize(3, 0);
  return v;
}
Version Version::WithMajor(uint64_t n) const {
  Version v = withComponents();
  v.components_[0] = n;
  return v;
}
Version Version::WithMinor(uint64_t n) const {
  Version v = withComponents();
  v.components_[1] = n;
  return v;
}
Version Version::WithPatch(uint64_t n) const {
  Version v = withComponents();
  v.components_[2] = n;
  return v;
}
// The text is given without its leading '-', which String adds.
Version Version::WithPreRelease(std::string s) const {
  Version v = withComponents();
  v.preRelease_ = std::move(s);
  return v;
}
Version Version::WithBuildMetadata(std::string s) const {
  Version v = withComponents();
  v.buildMetadata_ = std::move(s);
  return v;
}

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < components_.size(); ++i) out += (i ? "." : "") + std::to_string(components_[i]);
  if (!preRelease_.empty()) out += "-" + preRelease_;
  if (!buildMetadata_.empty()) out += "+" + buildMetadata_;
  return out;
}

base::Result<int> Version::Compare(const std::string& other) const {
  // The argument is read in this version's own dialect, so a generic 1.24 compared with
  // "v1.24.0-alpha.1" gives 0.
  auto o = parse(other, semver_);
  if (!o.ok()) return o.error();
  return compareInternal(*o);
}

int Version::compareInternal(const Version& other) const {
  const auto &a = components_, &b = other.components_;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // Missing trailing numbers count as zero: 1.2 equals 1.2.0 but is below 1.2.1.
  for (size_t i = n; i < a.size(); ++i) {
    if (a[i] != 0) return 1;
  }
  for (size_t i = n; i < b.size(); ++i) {
    if (b[i] != 0) return -1;
  }
  // Pre-releases count only when both sides are semantic; build metadata is left out of the order.
  // AtLeast and LessThan test for exactly -1, so the result must stay within -1, 0 and 1.
  if (!semver_ || !other.semver_) return 0;
  return base::semver::ComparePrerelease(preRelease_, other.preRelease_);
}

}  // namespace norvak::kubeclusters::pkg::internal::version
