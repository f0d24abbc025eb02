/*
 * Turns platform texts into records and records back into keys. Parse splits comma lists by
 * calling itself on the parts, and parseOne sends each single text through ParseSpecifier and then
 * Normalize, with "local" standing for the machine's own platform. Key gives the text form that
 * Format returns and by which Dedupe tells records apart.
 */
#include "buildplugin/util/platformutil/platformutil.h"

#include <set>

#include "base/format.h"
#include "base/regex.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "engineclient/api/types/ocispec/ocispec.h"

namespace norvak::buildplugin::util::platformutil {

namespace {

namespace ocispec = engineclient::api::types::ocispec;

// Requires at least one character, so the empty part of "linux//v7" or of an empty text is
// refused.
const base::Regexp& specifierComponent() {
  static base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile("^[A-Za-z0-9_.-]+$"));
  return *re;
}

bool knownOS(std::string_view os) {
  static const std::set<std::string, std::less<>> known = {
      "aix", "android", "darwin", "dragonfly", "freebsd", "hurd", "illumos", "ios", "js", "linux", "nacl",
      "netbsd", "openbsd", "plan9", "solaris", "wasip1", "windows", "zos"};
  return known.contains(os);
}

bool knownArch(std::string_view arch) {
  static const std::set<std::string, std::less<>> known = {
      "386", "amd64", "amd64p32", "arm", "armbe", "arm64", "arm64be", "ppc64", "ppc64le", "loong64", "mips",
      "mipsle", "mips64", "mips64le", "mips64p32", "mips64p32le", "ppc", "riscv", "riscv64", "s390", "s390x",
      "sparc", "sparc64", "wasm"};
  return known.contains(arch);
}

base::Error invalid(std::string_view what) { return base::Wrap(base::ErrInvalid, what); }

// On failure sets err and returns an empty record, so the caller must look at err first.
Platform parseOne(std::string_view text, base::Error& err) {
  // Tested before the specifier rules, under which "local" would be an unknown system or
  // architecture.
  if (base::ToLower(text) == "local") return ocispec::DefaultPlatform();
  auto p = ParseSpecifier(text);
  if (!p.ok()) {
    err = p.error();
    return {};
  }
  return ocispec::Normalize(*p);
}

}  // namespace

// All records without an OS share the key "unknown", whatever their architecture.
std::string Key(const Platform& p) {
  if (p.OS.empty()) return "unknown";
  std::string key = p.OS;
  for (const std::string* part : {&p.Architecture, &p.Variant}) {
    if (!part->empty()) key += "/" + *part;
  }
  return key;
}

base::Result<Platform> ParseSpecifier(std::string_view specifier) {
  const auto parts = base::Split(specifier, "/");
  for (const auto& part : parts) {
    if (!specifierComponent().MatchString(part)) {
      return invalid(base::Sprintf("%q is an invalid component of %q: platform specifier component must match %q",
                                   part, specifier, specifierComponent().String()));
    }
  }
  const Platform host = ocispec::DefaultPlatform();
  Platform p;
  switch (parts.size()) {
    case 1: {
      // An OS alone takes the machine's architecture; an architecture alone the machine's OS.
      Platform one = ocispec::Normalize(Platform{.Architecture = parts[0], .OS = parts[0]});
      // The single word was put in both fields, so Normalize has resolved aliases of either kind:
      // "x86_64" is found as the architecture "amd64". The OS is tried first, and the machine's
      // variant goes along with its architecture.
      if (knownOS(one.OS)) return Platform{.Architecture = host.Architecture, .OS = one.OS, .Variant = host.Variant};
      if (knownArch(one.Architecture)) {
        return Platform{.Architecture = one.Architecture, .OS = host.OS, .Variant = one.Variant};
      }
      return invalid(base::Sprintf("%q: unknown operating system or architecture", specifier));
    }
    case 2:
      // With two or three parts the names are not checked against the known lists, and aliases
      // stay as written until parseOne normalises them.
      p.OS = parts[0];
      p.Architecture = parts[1];
      break;
    case 3:
      p.OS = parts[0];
      p.Architecture = parts[1];
      p.Variant = parts[2];
      break;
    default:
      return invalid(base::Sprintf("%q: cannot parse platform specifier", specifier));
  }
  return p;
}

base::Result<std::vector<Platform>> Parse(const std::vector<std::string>& texts) {
  std::vector<Platform> out;
  for (const auto& text : texts) {
    auto parts = base::Split(text, ",");
    if (parts.size() > 1) {
      // The parts hold no commas any more, so the recursion goes one level deep. For
      // "linux/amd64," the second part is empty and fails the whole list.
      auto list = Parse(parts);
      if (!list.ok()) return list.error();
      out.insert(out.end(), list->begin(), list->end());
      continue;
    }
    base::Error err;
    Platform p = parseOne(text, err);
    if (err) return err;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Platform> Dedupe(const std::vector<Platform>& platforms) {
  std::vector<Platform> out;
  std::set<std::string> seen;
  for (const auto& p : platforms) {
    Platform n = ocispec::Normalize(p);
    // The key is taken after normalising, so "linux/x86_64" and "linux/amd64" count as one. Of
    // several records without an OS only the first stays.
    if (seen.insert(Key(n)).second) out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> Format(const std::vector<Platform>& platforms) {
  std::vector<std::string> out;
  out.reserve(platforms.size());
  for (const auto& p : platforms) out.push_back(Key(p));
  return out;
}

}  // namespace norvak::buildplugin::util::platformutil
